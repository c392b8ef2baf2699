// Speech from text, as a chain of fallbacks from the best voices to the most
// available ones: Gemini and Groq voices through the media relay, Google
// Translate speech in short chunks, StreamElements, and finally the local
// speech engine (espeak-ng), so speech also works offline. Also the
// transcription of recorded audio through the relay.
//
// Every function keeps no state and may be called from several threads.
// Deployment settings (see README): "media_relay_base_url", "groq_api_key",
// route credential "google-aistudio", "google_tts_base_url",
// "streamelements_base_url", "speech_engine_command".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace tarvik {

// "fa", "ru" or "zh" by the first Arabic-script, Cyrillic or CJK character,
// else "en".
std::string speechLanguage(std::string_view text);

// The whole chain; an audio data URI. `relayFirst` tries the relay voices
// (Gemini for Persian, then Groq) before the public services.
Result<std::string> generateAudio(const Context& ctx, std::string_view text, std::string_view voice,
                                  bool relayFirst);

// Gemini speech through the relay (own 45 s time-out, not cancellable).
Result<std::string> GeminiTTS(std::string_view text, std::string_view voice);

// Groq speech through the relay: walks the (model, voice) candidates for the
// text's language. `groqTTSSingle` is one attempt (own 12 s time-out).
Result<std::string> GroqTTS(std::string_view text, std::string_view voice);
Result<std::string> groqTTSSingle(std::string_view text, std::string_view model,
                                  std::string_view voice);

// Chunks of at most `limit` bytes, cut at sentence ends, then at blanks.
// A cut never splits a UTF-8 sequence.
std::vector<std::string> ChunkTextForGoTTS(std::string_view text, size_t limit);
// Sentences ending in ".", "!" or "?" (untrimmed), plus the remainder.
std::vector<std::string> splitSentences(std::string_view text);

// One short chunk as MP3 bytes from the Google Translate speech endpoint.
Result<std::string> GoogleTranslateTTSRaw(const Context& ctx, std::string_view text,
                                          std::string_view language);

// The text spoken by the Google Translate speech endpoint in chunks of at
// most `chunkBytes`, as the joined MP3 bytes of every chunk that came back;
// "" when the first chunk fails (the rest are then not tried). A later chunk
// that fails is left out.
std::string googleSpeechBytes(const Context& ctx, std::string_view text, std::string_view language,
                              size_t chunkBytes);

// StreamElements speech; a blank voice or "alloy" becomes "Brian".
Result<std::string> streamElementsTTS(const Context& ctx, std::string_view text,
                                      std::string_view voice);

// The local speech engine: a WAV data URI for the first 1600 characters,
// spoken by the voice chosen for `culture` ("en-US", "fa-IR", ...). The text
// never passes through a shell. Ends early when `ctx` ends.
Result<std::string> platformSpeech(const Context& ctx, std::string_view text,
                                   std::string_view culture);
// Voice names tried after the culture itself, by its first two letters.
std::vector<std::string> platformVoiceFallbacks(std::string_view culture);
// The text as one line: CR LF, LF and CR each become one blank.
std::string speechLine(std::string_view text);

// Transcribes an audio data URI with Whisper through the relay (own 60 s
// time-out, not cancellable). Plain URLs are refused.
Result<std::string> GroqSTT(std::string_view audio);

}  // namespace tarvik
