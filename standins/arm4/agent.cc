// An ARM 4.0 agent stand-in for users without an agent and for tests: it
// hands out handles and correlators and records each application and
// transaction event as one JSON line appended to the file named by
// QUELTA_ARM4_LOG (nothing is recorded without it). Many request threads
// call it at once: each line goes out in one write() on an O_APPEND file,
// so lines never interleave, and no lock is held across the write.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "quelta/arm4.h"

// C linkage keeps the names unmangled, so they can be looked up by name in the shared library;
// default visibility exports them even in a build that hides symbols.
#define ARM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Our correlators: length (2 bytes, big-endian), 'Q', format 1, the
// transaction handle and the application handle (8 bytes each, big-endian).
constexpr int kCorrelatorLength = 20;
// Both codes are negative, apart from the 0 of success, and arm_get_error_message turns them into
// text.
constexpr arm_error_t kBadArgument = -1;
constexpr arm_error_t kBadCorrelator = -2;

std::mutex recordLock;
std::string recordPath;  // guarded by recordLock, as recordFd
int recordFd = -1;

// The file the variable names, opened once. A file named before stays open:
// another thread may still be writing to it, and a process names few.
int recordFile(const char* path) {
  std::lock_guard<std::mutex> hold(recordLock);
  // A failed open leaves recordFd negative, so the next line tries again. Only the latest path is
  // remembered: going from a to b and back to a opens a anew.
  if (recordFd < 0 || recordPath != path) {
    recordPath = path;
    // O_APPEND makes each write land at the end of the file even when several processes share it;
    // O_CLOEXEC keeps the descriptor out of programs they execute.
    recordFd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  return recordFd;
}

// Applications, transactions and blocks draw from this one counter, so a number stands for one
// thing only. It starts at 1, which lets the entry points refuse handles of 0 or less.
std::atomic<int64_t> nextHandle{1};
// Counts application and transaction ids together, separately from the handles.
std::atomic<uint32_t> nextId{1};

int64_t nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Appends s as a JSON string, or a bare null for a null pointer, so that a missing value and an
// empty one stay apart in the record.
void appendString(std::string* out, const char* s) {
  if (s == nullptr) {
    *out += "null";
    return;
  }
  *out += '"';
  // Read as unsigned, since with a signed char bytes from 0x80 up would be negative and end up
  // wrongly formatted.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p != 0; ++p) {
    if (*p == '"' || *p == '\\') {
      *out += '\\';
      *out += static_cast<char>(*p);
    } else if (*p < 0x20 || *p >= 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", *p);
      *out += escaped;
    } else {
      *out += static_cast<char>(*p);
    }
  }
  *out += '"';
}

// Two digits per byte, high half first: 0x2F gives "2F". The caller makes sure that length bytes
// can be read.
std::string hex(const uint8_t* bytes, int length) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (int i = 0; i < length; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

// The first byte is the high one: 0x00 0x14 gives 20. The result can be as large as 65535, so
// callers compare it with ARM_CORR_MAX_LENGTH before reading that many bytes.
int declaredLength(const arm_correlator_t* c) { return (c->opaque[0] << 8) | c->opaque[1]; }

// Marked maybe_unused because its one caller is left out when ARM4_WITHOUT_CORRELATOR_FLAGS is
// defined.
[[maybe_unused]] bool isOurs(const arm_correlator_t* c) {
  return declaredLength(c) == kCorrelatorLength && c->opaque[2] == 'Q' && c->opaque[3] == 1;
}

// Fills eight bytes from the last to the first, so the lowest byte comes last: 258 ends in 0x01
// 0x02.
void putNumber(uint8_t* at, int64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) at[i] = static_cast<uint8_t>(v & 0xff);
}

// One event: {"event":NAME,"time":MILLIS,"pid":PID, FIELDS}.
class Line {
 public:
  // Without a record file a line is never built: an agent that records
  // nothing should cost its callers next to nothing.
  explicit Line(const char* event) : path_(std::getenv("QUELTA_ARM4_LOG")) {
    if (!recording()) return;
    // The brace opened here is closed by write(). The event name comes first, so every later key
    // can start with a comma.
    text_ = "{\"event\":";
    appendString(&text_, event);
    text_ += ",\"time\":" + std::to_string(nowMillis()) + ",\"pid\":" + std::to_string(getpid());
  }
  // Like the other adders it returns the line itself, so calls can be chained on a temporary,
  // which lives until the whole statement ends.
  Line& number(const char* name, int64_t v) {
    if (!recording()) return *this;
    key(name);
    text_ += std::to_string(v);
    return *this;
  }
  Line& string(const char* name, const char* v) {
    if (!recording()) return *this;
    key(name);
    appendString(&text_, v);
    return *this;
  }
  // A null array still gives count elements: count 3 is recorded as [null,null,null].
  Line& strings(const char* name, const char* const* v, int count) {
    if (!recording()) return *this;
    key(name);
    text_ += '[';
    for (int i = 0; i < count; ++i) {
      if (i > 0) text_ += ',';
      appendString(&text_, v != nullptr ? v[i] : nullptr);
    }
    text_ += ']';
    return *this;
  }
  // An unset variable and an empty one both turn recording off.
  bool recording() const { return path_ != nullptr && path_[0] != '\0'; }
  // Must be the last call on a line and be made once, as it adds the closing brace and the
  // newline.
  void write() {
    if (!recording()) return;
    text_ += "}\n";
    const int fd = recordFile(path_);
    // When the file cannot be opened the line is dropped, and the ARM call still reports success.
    if (fd < 0) return;
    // The leading :: picks the system call instead of this member function. The whole line goes
    // out in one call.
    const ssize_t written = ::write(fd, text_.data(), text_.size());
    (void)written;  // a recorder that cannot write has nobody to tell
  }

 private:
  // The name is added without escaping, so callers pass plain literals.
  void key(const char* name) {
    text_ += ",\"";
    text_ += name;
    text_ += "\":";
  }
  const char* path_;
  std::string text_;
};

// The counter fills the first four bytes in the machine's own order and the rest stay zero.
// idNumber reads the same four bytes back, so the two must change together. Ids are unique within
// one process only.
void newId(arm_id_t* id) {
  std::memset(id, 0, sizeof *id);
  const uint32_t n = nextId.fetch_add(1);
  std::memcpy(id->bytes, &n, sizeof n);
}

int64_t idNumber(const arm_id_t* id) {
  uint32_t n = 0;
  std::memcpy(&n, id->bytes, sizeof n);
  return n;
}

}  // namespace

ARM_EXPORT arm_error_t arm_register_application(const char* app_name, const arm_property_t* identity,
                                                int32_t identity_count, int32_t, arm_id_t* app_id) {
  // A null identity is accepted only together with a count of 0.
  if (app_name == nullptr || app_id == nullptr || identity_count < 0 || (identity_count > 0 && identity == nullptr))
    return kBadArgument;
  newId(app_id);
  Line line("register_application");
  line.number("app_id", idNumber(app_id)).string("name", app_name);
  // A count above 20 is not refused here: with 25 properties the registration succeeds and the
  // first 20 are recorded.
  for (int i = 0; i < identity_count && i < 20; ++i)
    line.string("identity_name", identity[i].name).string("identity_value", identity[i].value);
  line.write();
  return 0;
}

ARM_EXPORT arm_error_t arm_destroy_application(const arm_id_t* app_id, int32_t) {
  if (app_id == nullptr) return kBadArgument;
  Line("destroy_application").number("app_id", idNumber(app_id)).write();
  return 0;
}

ARM_EXPORT arm_error_t arm_start_application(const arm_id_t* app_id, const char* group_name,
                                             const char* instance_name, int32_t, arm_handle_t* app_handle) {
  if (app_id == nullptr || app_handle == nullptr) return kBadArgument;
  *app_handle = nextHandle.fetch_add(1);
  Line("start_application")
      .number("app_id", idNumber(app_id))
      .number("app_handle", *app_handle)
      .string("group", group_name)
      .string("instance", instance_name)
      .write();
  return 0;
}

ARM_EXPORT arm_error_t arm_register_transaction(const arm_id_t* app_id, const char* tran_name,
                                                const char* const* context_names, int32_t context_count, int32_t,
                                                arm_id_t* tran_id) {
  if (app_id == nullptr || tran_name == nullptr || tran_id == nullptr || context_count < 0 || context_count > 20)
    return kBadArgument;
  newId(tran_id);
  Line("register_transaction")
      .number("app_id", idNumber(app_id))
      .number("tran_id", idNumber(tran_id))
      .string("name", tran_name)
      .strings("context_names", context_names, context_count)
      .write();
  return 0;
}

ARM_EXPORT arm_error_t arm_start_transaction(arm_handle_t app_handle, const arm_id_t* tran_id,
                                             const arm_correlator_t* parent, int32_t,
                                             const char* const* context_values, int32_t context_count,
                                             const arm_arrival_time_t* arrival, arm_handle_t* tran_handle,
                                             arm_correlator_t* current) {
  if (tran_id == nullptr || tran_handle == nullptr || context_count < 0 || context_count > 20) return kBadArgument;
  *tran_handle = nextHandle.fetch_add(1);
  // The correlator is optional, and it is filled before the recording test because the caller
  // needs it even when nothing is recorded. The handles start at offsets 4 and 12, and 12 + 8
  // gives the 20 bytes declared in the first two.
  if (current != nullptr) {
    std::memset(current, 0, sizeof *current);
    current->opaque[0] = 0;
    current->opaque[1] = kCorrelatorLength;
    current->opaque[2] = 'Q';
    current->opaque[3] = 1;
    putNumber(current->opaque + 4, *tran_handle);
    putNumber(current->opaque + 12, app_handle);
  }
  Line line("start_transaction");
  // Leaves before the hex texts are built, which would be wasted without a record file.
  if (!line.recording()) return 0;
  // The parent comes from outside, so its declared length is checked before its bytes are read.
  // One that is too long is recorded as an empty text, a missing parent as null.
  const int parentLength = parent != nullptr ? declaredLength(parent) : 0;
  const std::string parentText =
      parent != nullptr && parentLength <= ARM_CORR_MAX_LENGTH ? hex(parent->opaque, parentLength) : std::string();
  const std::string currentText = current != nullptr ? hex(current->opaque, kCorrelatorLength) : std::string();
  line.number("app_handle", app_handle)
      .number("tran_id", idNumber(tran_id))
      .number("tran_handle", *tran_handle)
      .string("parent", parent != nullptr ? parentText.c_str() : nullptr)
      .string("current", current != nullptr ? currentText.c_str() : nullptr)
      .strings("context", context_values, context_count)
      .number("arrival", arrival != nullptr ? arrival->opaque[0] : 0)
      .write();
  return 0;
}

ARM_EXPORT arm_error_t arm_stop_transaction(arm_handle_t tran_handle, int32_t status, int32_t) {
  // No table of running transactions is kept: any positive handle is accepted, even one never
  // issued or already stopped.
  if (tran_handle <= 0 || status < 0 || status > 3) return kBadArgument;
  Line("stop_transaction").number("tran_handle", tran_handle).number("status", status).write();
  return 0;
}

ARM_EXPORT arm_error_t arm_update_transaction(arm_handle_t tran_handle, int32_t) {
  if (tran_handle <= 0) return kBadArgument;
  Line("update_transaction").number("tran_handle", tran_handle).write();
  return 0;
}

ARM_EXPORT arm_error_t arm_discard_transaction(arm_handle_t tran_handle, int32_t) {
  if (tran_handle <= 0) return kBadArgument;
  Line("discard_transaction").number("tran_handle", tran_handle).write();
  return 0;
}

ARM_EXPORT arm_error_t arm_block_transaction(arm_handle_t tran_handle, int32_t, arm_handle_t* block_handle) {
  // Each block gets a handle of its own, which arm_unblock_transaction expects back.
  if (tran_handle <= 0 || block_handle == nullptr) return kBadArgument;
  *block_handle = nextHandle.fetch_add(1);
  Line("block_transaction").number("tran_handle", tran_handle).number("block_handle", *block_handle).write();
  return 0;
}

ARM_EXPORT arm_error_t arm_unblock_transaction(arm_handle_t tran_handle, arm_handle_t block_handle, int32_t) {
  // Both handles are only tested for being positive; whether the block belongs to the transaction
  // is not checked.
  if (tran_handle <= 0 || block_handle <= 0) return kBadArgument;
  Line("unblock_transaction").number("tran_handle", tran_handle).number("block_handle", block_handle).write();
  return 0;
}

ARM_EXPORT arm_error_t arm_bind_thread(arm_handle_t tran_handle, int32_t) {
  if (tran_handle <= 0) return kBadArgument;
  // Only the transaction handle is recorded, not which thread was bound.
  Line("bind_thread").number("tran_handle", tran_handle).write();
  return 0;
}

ARM_EXPORT arm_error_t arm_unbind_thread(arm_handle_t tran_handle, int32_t) {
  if (tran_handle <= 0) return kBadArgument;
  Line("unbind_thread").number("tran_handle", tran_handle).write();
  return 0;
}

ARM_EXPORT arm_error_t arm_report_transaction(arm_handle_t app_handle, const arm_id_t* tran_id, int32_t status,
                                              int64_t response_time_ns, const arm_correlator_t*, int32_t,
                                              arm_correlator_t*) {
  // For a transaction the caller has timed itself: no handle is issued, and the response time is
  // recorded as given.
  if (tran_id == nullptr || status < 0 || status > 3) return kBadArgument;
  Line("report_transaction")
      .number("app_handle", app_handle)
      .number("tran_id", idNumber(tran_id))
      .number("status", status)
      .number("response_time_ns", response_time_ns)
      .write();
  return 0;
}

ARM_EXPORT arm_error_t arm_generate_correlator(arm_handle_t app_handle, const arm_id_t* tran_id,
                                               const arm_correlator_t*, int32_t, arm_correlator_t* current) {
  if (tran_id == nullptr || current == nullptr) return kBadArgument;
  std::memset(current, 0, sizeof *current);
  // The high length byte is already 0 from the memset, so the declared length is 20.
  current->opaque[1] = kCorrelatorLength;
  current->opaque[2] = 'Q';
  current->opaque[3] = 1;
  // No transaction has been started, so its handle is 0, a number that nextHandle never gives out.
  putNumber(current->opaque + 4, 0);
  putNumber(current->opaque + 12, app_handle);
  return 0;
}

// Any correlator whose declared length fits is accepted as a parent; only
// ours are known inside.
ARM_EXPORT arm_error_t arm_get_correlator_length(const arm_correlator_t* correlator, int16_t* length) {
  if (correlator == nullptr || length == nullptr) return kBadArgument;
  const int n = declaredLength(correlator);
  // Checked as an int before the narrowing below: a declared length of 65535 would turn into -1 as
  // an int16_t. On failure *length is left untouched.
  if (n < 4 || n > ARM_CORR_MAX_LENGTH) return kBadCorrelator;
  *length = static_cast<int16_t>(n);
  return 0;
}

#ifndef ARM4_WITHOUT_CORRELATOR_FLAGS  // a build lacking one call, for the binding's tests
// The unnamed second argument plays no part: the value is 1 for a correlator of this agent and 0
// for another.
ARM_EXPORT arm_error_t arm_get_correlator_flags(const arm_correlator_t* correlator, int32_t, int32_t* value) {
  if (correlator == nullptr || value == nullptr) return kBadArgument;
  *value = isOurs(correlator) ? 1 : 0;
  return 0;
}
#endif

ARM_EXPORT arm_error_t arm_get_arrival_time(arm_arrival_time_t* arrival) {
  if (arrival == nullptr) return kBadArgument;
  // The same millisecond clock as the "time" of each line, so the "arrival" that
  // arm_start_transaction records can be compared with it.
  arrival->opaque[0] = nowMillis();
  arrival->opaque[1] = 0;
  return 0;
}

ARM_EXPORT arm_error_t arm_get_error_message(int32_t, arm_error_t code, char* message) {
  if (message == nullptr) return kBadArgument;
  const char* text = code == kBadArgument ? "bad argument" : code == kBadCorrelator ? "bad correlator" : "no error";
  // message must have room for ARM_MSG_BUFFER_LENGTH bytes; a longer text would be cut and still
  // be terminated.
  std::snprintf(message, ARM_MSG_BUFFER_LENGTH, "%s", text);
  return 0;
}

// An unsupported charset is an answer, not an error: the call returns 0 and *supported is 0.
ARM_EXPORT arm_error_t arm_is_charset_supported(int32_t charset, int32_t* supported) {
  if (supported == nullptr) return kBadArgument;
  *supported = charset == 3 || charset == 106 ? 1 : 0;  // ASCII and UTF-8
  return 0;
}
