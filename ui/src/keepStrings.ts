// Strings of the first-run screen, the folder browser, kept settings and
// running conversations, in both languages.
import type { Language } from './settings';

const en = {
  busyHere: 'This conversation is still answering. Wait for it, or stop it to send a new message.',
  answering: 'answering',
  firstRunTitle: 'Connect a model to start',
  firstRunBody:
    'No built-in model can answer on this computer: no gateway credential is set up. Connect a model server of your own — one of the local servers below, or any OpenAI-compatible endpoint with its key.',
  localServers: 'Local servers',
  otherEndpoint: 'Other endpoint',
  baseUrl: 'Base URL',
  apiKeyOptional: 'API key (if the server needs one)',
  model: 'Model',
  detect: 'Detect models',
  detecting: 'Looking for models…',
  unreachable: 'Unreachable: nothing answers at {url}.',
  notRunning: 'Not running on this computer.',
  newFolder: 'New folder',
  newFolderName: 'Name of the new folder',
  makeFolder: 'Make folder',
  startOllama: 'To use it, start it with “ollama serve”, then press Detect.',
  startLmStudio: 'To use it, start the server in LM Studio (Developer tab), then press Detect.',
  startLlamaCpp: 'To use it, start it with “llama-server -m your-model.gguf”, then press Detect.',
  startVllm: 'To use it, start it with “vllm serve your-model”, then press Detect.',
  noModels: 'The server answers but lists no models.',
  oneModel: '1 model found',
  nModels: '{n} models found',
  use: 'Use this model',
  notNow: 'Not now',
  chooseFolder: 'Choose a folder',
  up: 'Up',
  chooseThis: 'Choose this folder',
  noFolders: 'No folders here.',
  browse: 'Browse…',
  cancel: 'Cancel',
  keySaved: 'A key is saved for this model.',
  keySavedTail: 'A key ending in {tail} is saved for this model.',
  forgetKey: 'Forget the saved key',
  keyPlaceholder: 'saved — type to replace',
  saveFailed: 'Settings could not be saved: {error}',
  folderChecking: 'Checking the folder…',
  noModelConnected: 'No model connected',
};

export type KeepStrings = typeof en;

const fa: KeepStrings = {
  busyHere: 'این گفتگو هنوز در حال پاسخ است. صبر کنید یا آن را متوقف کنید تا پیام تازه بفرستید.',
  answering: 'در حال پاسخ',
  firstRunTitle: 'برای شروع یک مدل وصل کنید',
  firstRunBody:
    'هیچ مدل داخلی روی این رایانه نمی‌تواند پاسخ دهد: اعتبارنامهٔ درگاه تنظیم نشده است. یک سرور مدل از خودتان وصل کنید — یکی از سرورهای محلی زیر، یا هر نقطهٔ پایانی سازگار با OpenAI همراه با کلیدش.',
  localServers: 'سرورهای محلی',
  otherEndpoint: 'نقطهٔ پایانی دیگر',
  baseUrl: 'نشانی پایه',
  apiKeyOptional: 'کلید API (اگر سرور بخواهد)',
  model: 'مدل',
  detect: 'یافتن مدل‌ها',
  detecting: 'در جستجوی مدل‌ها…',
  unreachable: 'در دسترس نیست: چیزی در {url} پاسخ نمی‌دهد.',
  notRunning: 'روی این رایانه اجرا نمی‌شود.',
  newFolder: 'پوشهٔ تازه',
  newFolderName: 'نام پوشهٔ تازه',
  makeFolder: 'ساختن پوشه',
  startOllama: 'برای استفاده، آن را با «ollama serve» اجرا کنید و سپس «یافتن» را بزنید.',
  startLmStudio: 'برای استفاده، سرور را در LM Studio (زبانهٔ Developer) اجرا کنید و سپس «یافتن» را بزنید.',
  startLlamaCpp: 'برای استفاده، آن را با «llama-server -m your-model.gguf» اجرا کنید و سپس «یافتن» را بزنید.',
  startVllm: 'برای استفاده، آن را با «vllm serve your-model» اجرا کنید و سپس «یافتن» را بزنید.',
  noModels: 'سرور پاسخ می‌دهد اما مدلی فهرست نمی‌کند.',
  oneModel: '۱ مدل پیدا شد',
  nModels: '{n} مدل پیدا شد',
  use: 'استفاده از این مدل',
  notNow: 'فعلاً نه',
  chooseFolder: 'انتخاب پوشه',
  up: 'بالا',
  chooseThis: 'انتخاب این پوشه',
  noFolders: 'پوشه‌ای اینجا نیست.',
  browse: 'مرور…',
  cancel: 'لغو',
  keySaved: 'کلیدی برای این مدل ذخیره شده است.',
  keySavedTail: 'کلیدی که به {tail} ختم می‌شود برای این مدل ذخیره شده است.',
  forgetKey: 'فراموش کردن کلید ذخیره‌شده',
  keyPlaceholder: 'ذخیره شده — برای جایگزینی بنویسید',
  saveFailed: 'تنظیمات ذخیره نشد: {error}',
  folderChecking: 'در حال بررسی پوشه…',
  noModelConnected: 'هیچ مدلی وصل نیست',
};

export function keepStrings(lang: Language): KeepStrings {
  return lang === 'fa' ? fa : en;
}

/** "1 model found" / "3 models found". */
export function modelsFound(k: KeepStrings, n: number): string {
  return n === 1 ? k.oneModel : k.nModels.replace('{n}', String(n));
}
