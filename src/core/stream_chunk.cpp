/*
 * Pulls the fields a streaming chat-completion client reads out of one JSON chunk, in a single SAX
 * pass without building a document. ChunkReader keeps a stack of frames, tagging each container
 * with a Role that comes from its parent's role and the key it sits under. Each object frame
 * remembers its last key, so the next scalar or container knows where it lands. Strings and
 * numbers are written only into slots that role and key select. readStreamChunk turns the reader's
 * flags into a StreamChunk, preferring the delta's fields over the message's, and reparses the
 * payload only when the root had an "error" key.
 */
#include "core/stream_chunk.h"

#include "core/json.h"

#include <nlohmann/json.hpp>

namespace tarvik {

// toolCallElements counts tool_calls elements of any JSON type, so a delta whose only content is a
// non-empty tool_calls array still has content.
bool ChunkFields::hasAny() const {
  return !content.empty() || !reasoningContent.empty() || !reasoning.empty() || !thinking.empty() ||
         toolCallElements > 0;
}

namespace {

using nlohmann::json;

// What a container in the chunk is, by where it sits.
enum class Role {
  kRoot,
  kUsage,
  kChoices,
  kChoice,
  kDelta,
  kMessage,
  kToolCalls,
  kToolCall,
  kFunction,
  kOther
};

// The keys that matter; everything else is kOther.
enum class Key {
  kOther,
  kUsage,
  kChoices,  // root
  kPrompt,
  kCompletion,
  kTotal,  // usage
  kDelta,
  kMessage,
  kText,
  kFinish,  // choice
  kContent,
  kReasoningContent,
  kReasoning,
  kThinking,  // delta, message
  kToolCalls,
  kIndex,
  kId,
  kFunction,  // tool call
  kName,
  kArguments,  // function
};

// key is the last key read in an object frame; because a value follows its key, the top frame's
// key says where the value now being parsed belongs. elements grows only in array frames.
struct Frame {
  Role role;
  bool object;
  size_t elements = 0;  // arrays: elements seen so far
  Key key = Key::kOther;
};

// A SAX handler that follows the path of each value and keeps the ones the
// stream client reads.
class ChunkReader : public nlohmann::json_sax<json> {
 public:
  // These flags record that a container of the expected type was seen at that path, so "delta":
  // null or "choices": [] can be told apart from present but empty fields.
  bool rootIsObject = false;
  bool choiceIsObject = false;
  bool deltaIsObject = false, messageIsObject = false;
  bool usageIsObject = false;
  bool errorKey = false;
  // Prompt, completion and total token counts, in that order.
  std::array<int64_t, 3> usage{0, 0, 0};
  ChunkFields delta, message;
  std::string text, finishReason;

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t v) override { return number(v, true); }
  bool number_unsigned(number_unsigned_t v) override {
    return number(static_cast<int64_t>(v), true);
  }
  bool number_float(number_float_t v, const string_t&) override {
    // A float is truncated toward zero when it lies within about the int64 range, and becomes 0
    // otherwise. 12.0 stores 12 in a usage count, but passing integer=false keeps it out of a tool
    // call's index.
    return number(v >= -9.2e18 && v <= 9.2e18 ? static_cast<int64_t>(v) : 0, false);
  }
  bool binary(binary_t&) override { return scalar(); }

  bool string(string_t& v) override {
    if (std::string* slot = textSlot()) *slot = std::move(v);
    advance();
    return true;
  }

  bool start_object(std::size_t) override {
    Role role = Role::kOther;
    if (stack_.empty()) {
      role = Role::kRoot;
      rootIsObject = true;
    } else {
      const Frame& p = stack_.back();
      switch (p.role) {
        case Role::kRoot:
          if (p.key == Key::kUsage) role = Role::kUsage, usageIsObject = true;
          break;
        case Role::kChoices:
          // Only the first element of choices becomes kChoice. If that first element is not an
          // object, elements is already 1 and no later element is read.
          if (p.elements == 0) role = Role::kChoice, choiceIsObject = true;
          break;
        case Role::kChoice:
          if (p.key == Key::kDelta) role = Role::kDelta, deltaIsObject = true;
          if (p.key == Key::kMessage) role = Role::kMessage, messageIsObject = true;
          break;
        case Role::kToolCalls:
          // Every object inside tool_calls opens a new call in the delta or message that owns the
          // array, so later values go to calls.back().
          role = Role::kToolCall;
          fieldsOf(toolCallsOwner_).toolCalls.emplace_back();
          break;
        case Role::kToolCall:
          if (p.key == Key::kFunction) role = Role::kFunction;
          break;
        default:
          break;
      }
      // Counts this container as an element of the enclosing array; this runs before its own frame
      // is pushed, so advance() still sees the parent.
      advance();
    }
    stack_.push_back({role, true});
    return true;
  }

  bool start_array(std::size_t) override {
    Role role = Role::kOther;
    if (!stack_.empty()) {
      const Frame& p = stack_.back();
      if (p.role == Role::kRoot && p.key == Key::kChoices) role = Role::kChoices;
      if ((p.role == Role::kDelta || p.role == Role::kMessage) && p.key == Key::kToolCalls) {
        role = Role::kToolCalls;
        // toolCallsOwner_ lets lastCall() and advance() find the right ChunkFields while deeper
        // call and function frames sit on top of the stack.
        toolCallsOwner_ = p.role;
      }
      advance();
    }
    stack_.push_back({role, false});
    return true;
  }

  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }

  bool key(string_t& k) override {
    Frame& f = stack_.back();
    // Only the root object's "error" key raises the flag; its contents are read later by
    // streamErrorOf.
    if (f.role == Role::kRoot && k == "error") errorKey = true;
    f.key = keyFor(f.role, k);
    // Clearing on every key makes a repeated key replace the earlier value, and leaves the field
    // empty when the new value is of a type that writes nothing, such as "content": null.
    clear(f.role, f.key);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    // Returning false stops the parse, so sax_parse returns false and readStreamChunk answers
    // nullopt.
    return false;
  }

 private:
  static Key keyFor(Role role, std::string_view k) {
    switch (role) {
      case Role::kRoot:
        if (k == "usage") return Key::kUsage;
        if (k == "choices") return Key::kChoices;
        break;
      case Role::kUsage:
        if (k == "prompt_tokens") return Key::kPrompt;
        if (k == "completion_tokens") return Key::kCompletion;
        if (k == "total_tokens") return Key::kTotal;
        break;
      case Role::kChoice:
        if (k == "delta") return Key::kDelta;
        if (k == "message") return Key::kMessage;
        if (k == "text") return Key::kText;
        if (k == "finish_reason") return Key::kFinish;
        break;
      case Role::kDelta:
      case Role::kMessage:
        if (k == "content") return Key::kContent;
        if (k == "reasoning_content") return Key::kReasoningContent;
        if (k == "reasoning") return Key::kReasoning;
        if (k == "thinking") return Key::kThinking;
        if (k == "tool_calls") return Key::kToolCalls;
        break;
      case Role::kToolCall:
        if (k == "index") return Key::kIndex;
        if (k == "id") return Key::kId;
        if (k == "function") return Key::kFunction;
        break;
      case Role::kFunction:
        if (k == "name") return Key::kName;
        if (k == "arguments") return Key::kArguments;
        break;
      default:
        break;
    }
    return Key::kOther;
  }

  ChunkFields& fieldsOf(Role role) { return role == Role::kMessage ? message : delta; }
  ChunkToolCall* lastCall() {
    auto& calls = fieldsOf(toolCallsOwner_).toolCalls;
    return calls.empty() ? nullptr : &calls.back();
  }

  // A key seen again replaces what the earlier one gave; a value of another
  // type leaves the field empty.
  void clear(Role role, Key key) {
    switch (key) {
      case Key::kUsage:
        usageIsObject = false;
        usage = {0, 0, 0};
        break;
      case Key::kChoices:
        choiceIsObject = deltaIsObject = messageIsObject = false;
        delta = message = ChunkFields{};
        text.clear();
        finishReason.clear();
        break;
      case Key::kPrompt:
        usage[0] = 0;
        break;
      case Key::kCompletion:
        usage[1] = 0;
        break;
      case Key::kTotal:
        usage[2] = 0;
        break;
      case Key::kDelta:
        deltaIsObject = false;
        delta = ChunkFields{};
        break;
      case Key::kMessage:
        messageIsObject = false;
        message = ChunkFields{};
        break;
      case Key::kToolCalls:
        // Uses the frame's own role, kDelta or kMessage, rather than toolCallsOwner_, which is
        // only set once the array itself starts.
        fieldsOf(role).toolCalls.clear();
        fieldsOf(role).toolCallElements = 0;
        break;
      case Key::kIndex:
        if (auto* c = lastCall()) c->index = 0;
        break;
      case Key::kFunction:
        if (auto* c = lastCall()) c->name.clear(), c->arguments.clear();
        break;
      default:
        // For string-valued keys such as content, text, finish_reason, id, name and arguments,
        // textSlot finds the field under the current frame and empties it; other keys map to no
        // slot.
        if (std::string* slot = textSlot()) slot->clear();
    }
  }

  // Where a string value at the current position goes, if anywhere.
  std::string* textSlot() {
    // Strings inside arrays, such as the elements of a content array, are not stored anywhere.
    if (stack_.empty() || !stack_.back().object) return nullptr;
    const Frame& f = stack_.back();
    switch (f.role) {
      case Role::kChoice:
        if (f.key == Key::kText) return &text;
        if (f.key == Key::kFinish) return &finishReason;
        break;
      case Role::kDelta:
      case Role::kMessage: {
        ChunkFields& x = fieldsOf(f.role);
        if (f.key == Key::kContent) return &x.content;
        if (f.key == Key::kReasoningContent) return &x.reasoningContent;
        if (f.key == Key::kReasoning) return &x.reasoning;
        if (f.key == Key::kThinking) return &x.thinking;
        break;
      }
      case Role::kToolCall:
        if (f.key == Key::kId) return lastCall() ? &lastCall()->id : nullptr;
        break;
      case Role::kFunction:
        if (f.key == Key::kName) return lastCall() ? &lastCall()->name : nullptr;
        if (f.key == Key::kArguments) return lastCall() ? &lastCall()->arguments : nullptr;
        break;
      default:
        break;
    }
    return nullptr;
  }

  // A number goes to a usage count only directly under the usage object, and to a tool call's
  // index only when it is integral. Every number still counts as an array element through
  // scalar().
  bool number(int64_t v, bool integer) {
    if (!stack_.empty() && stack_.back().object) {
      const Frame& f = stack_.back();
      if (f.role == Role::kUsage) {
        if (f.key == Key::kPrompt) usage[0] = v;
        if (f.key == Key::kCompletion) usage[1] = v;
        if (f.key == Key::kTotal) usage[2] = v;
      }
      if (f.role == Role::kToolCall && f.key == Key::kIndex && integer)
        if (auto* c = lastCall()) c->index = v;
    }
    return scalar();
  }

  bool scalar() {
    advance();
    return true;
  }

  // One more element in the enclosing array.
  void advance() {
    // Object members are not elements; only array frames count them, and elements of tool_calls
    // also raise the owner's toolCallElements.
    if (stack_.empty() || stack_.back().object) return;
    Frame& f = stack_.back();
    if (f.role == Role::kToolCalls) ++fieldsOf(toolCallsOwner_).toolCallElements;
    ++f.elements;
  }

  std::vector<Frame> stack_;
  Role toolCallsOwner_ = Role::kDelta;
};

// The error a chunk carries: its message and type, or the text itself.
std::optional<StreamChunk::StreamError> streamErrorOf(std::string_view payload) {
  // The payload is parsed a second time into a full document; this only happens when the root had
  // an "error" key.
  auto j = parseJSON(payload);
  if (!j || !j->is_object()) return std::nullopt;
  auto it = j->find("error");
  if (it == j->end()) return std::nullopt;
  StreamChunk::StreamError e;
  if (it->is_string()) {
    e.message = it->get<std::string>();
  } else if (it->is_object()) {
    auto text = [&](const char* k) {
      auto v = it->find(k);
      return v != it->end() && v->is_string() ? v->get<std::string>() : std::string();
    };
    e.message = text("message");
    e.type = text("type");
    // "code" supplies the type only when "type" is missing or not a string. An empty message falls
    // back to the error object's own JSON text.
    if (e.type.empty()) e.type = text("code");
    if (e.message.empty()) e.message = it->dump();
  } else {
    return std::nullopt;  // "error": null rides along with ordinary chunks
  }
  // An empty string error yields no error. An object error always has a message by now, because
  // dump() of an object is never empty.
  if (e.message.empty()) return std::nullopt;
  return e;
}

}  // namespace

std::optional<StreamChunk> readStreamChunk(std::string_view payload) {
  ChunkReader r;
  // The root must be an object; a top-level array, a scalar or any syntax error answers nullopt.
  if (!json::sax_parse(payload.begin(), payload.end(), &r) || !r.rootIsObject) return std::nullopt;
  StreamChunk c;
  if (r.usageIsObject) c.usageObject = r.usage;
  // usage is set only when the completion or total count is positive. A usage object with only
  // prompt tokens, or all zeros, is reported through usageObject alone.
  if (r.usageIsObject && (r.usage[2] > 0 || r.usage[1] > 0)) c.usage = r.usage;
  if (r.errorKey) c.error = streamErrorOf(payload);
  c.hasChoice = r.choiceIsObject;
  // Without a first choice that is an object, the chunk carries only usage and error.
  if (!c.hasChoice) return c;
  c.fromDelta = r.deltaIsObject;
  if (r.deltaIsObject) c.fields = std::move(r.delta);
  // A delta with no content, reasoning or tool-call elements gives way to the message. For
  // example, {"delta":{},"message":{"content":"hi"}} takes its fields from the message, with
  // fromDelta false.
  if (!c.fields.hasAny() && r.messageIsObject) {
    c.fields = std::move(r.message);
    c.fromDelta = false;
  }
  c.text = std::move(r.text);
  c.finishReason = std::move(r.finishReason);
  return c;
}

}  // namespace tarvik
