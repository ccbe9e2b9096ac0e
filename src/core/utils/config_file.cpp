/*
 * Reads files within a byte cap and turns JSON text into values or into error messages fit for a
 * user. The file readers open a descriptor, check it where needed and close it on every return;
 * two of them share one read loop, while the prefix reader has its own. parse_json_strict works on
 * text already in memory and watches for repeated keys through a parser callback. The json_read
 * functions then decode single values. Failures come back as strings, in Expected or through
 * `err`, and the parser's exceptions are caught here.
 */
#include "core/utils/config_file.hpp"
#include "core/utils/text_utils.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "core/utils/unicode.hpp"

namespace ql::core::utils {

namespace {

using Json = nlohmann::json;

// Input iterator that tells how far the reader has got, so that errors found outside the reader
// (repeated keys) can name their place.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator(const char* base, const char* at, size_t* consumed) : base_(base), at_(at), consumed_(consumed) {}
  reference operator*() const { return *at_; }
  TrackingIterator& operator++() {
    ++at_;
    *consumed_ = static_cast<size_t>(at_ - base_);
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackingIterator& other) const { return at_ == other.at_; }

 private:
  const char* base_;
  const char* at_;
  // A pointer because the parser takes its iterators by value: whichever copy it advances, the
  // count reaches the variable in parse_json_strict.
  size_t* consumed_;
};

}  // namespace

std::string os_error_text(int code) {
  return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

namespace {

// Reads an open descriptor to its end, at most `max_bytes`, as UTF-8 text; closes it.
Expected<std::string, std::string> read_fd_capped(int fd, size_t max_bytes) {
  std::string text;
  std::vector<char> buffer(65536);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal interrupted the read before any byte came, so nothing is lost by asking again.
      if (errno == EINTR) continue;
      // Saved before close(), which may set errno itself.
      int code = errno;
      ::close(fd);
      return unexpected(os_error_text(code));
    }
    if (n == 0) break;
    // Tested before appending, so the text never grows past the cap: with a cap of 10 and 8 bytes
    // held, a read of 3 fails, while a read of 2 is taken.
    if (text.size() + static_cast<size_t>(n) > max_bytes) {
      ::close(fd);
      return unexpected("file larger than " + std::to_string(max_bytes) + " bytes");
    }
    text.append(buffer.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  // Checked on the whole text, since a read may end in the middle of a multi-byte character.
  if (!is_valid_utf8(text)) return unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace

Expected<std::string, std::string> read_text_file_capped(const std::filesystem::path& path, size_t max_bytes) {
  // Opening a directory read-only succeeds on Linux; it is the first read() that fails and
  // supplies the error text.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return unexpected(os_error_text(errno));
  return read_fd_capped(fd, max_bytes);
}

Expected<std::string, std::string> read_regular_text_file_capped(const std::filesystem::path& path,
                                                                 size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return unexpected(os_error_text(errno));
  // Checked on the open descriptor, so the file cannot be swapped for another between check and read.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int code = errno;
    ::close(fd);
    return unexpected(os_error_text(code));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return unexpected(std::string("not a regular file"));
  }
  // Refuses a large file before reading any of it. The cap in read_fd_capped is still needed, as
  // the file may grow after this check or report a size of 0 while having content.
  if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return unexpected("file larger than " + std::to_string(max_bytes) + " bytes");
  }
  return read_fd_capped(fd, max_bytes);
}

Expected<FilePrefix, std::string> read_regular_file_prefix(const std::filesystem::path& path, size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return unexpected(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    ::close(fd);
    return unexpected(os_error_text(code));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return unexpected(std::string("not a regular file"));
  }
  FilePrefix out;
  std::vector<char> buffer(65536);
  for (;;) {
    // Asks for one byte more than may be kept, which is how a longer file shows itself. With a
    // limit of 4, a file of 6 bytes yields 5, is cut to 4 and marked truncated; a file of exactly
    // 4 yields 4, then end of file, and stays unmarked.
    const size_t want = std::min(buffer.size(), max_bytes + 1 - out.bytes.size());
    ssize_t n = ::read(fd, buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return unexpected(os_error_text(code));
    }
    if (n == 0) break;
    out.bytes.append(buffer.data(), static_cast<size_t>(n));
    if (out.bytes.size() > max_bytes) {
      out.bytes.resize(max_bytes);
      out.truncated = true;
      break;
    }
  }
  ::close(fd);
  return out;
}

std::string json_position_text(std::string_view text, size_t offset) {
  // An offset past the end counts as the end, which keeps the loop below within the text.
  offset = std::min(offset, text.size());
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(offset - line_start);
}

Expected<Json, std::string> parse_json_strict(std::string_view text) {
  // The reader would skip a byte-order mark silently; a configuration file must not start with one.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return unexpected("syntax error while parsing value - byte-order mark before the value at " +
                      json_position_text(text, 1));
  }
  size_t consumed = 0;
  // One set of keys for each object still open, innermost last. {"a":{"a":1}} passes because the
  // inner "a" goes into its own set, while {"a":1,"a":2} fails on the second insert. Arrays need
  // no set, as objects inside them push their own.
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> repeated;
  auto on_event = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        // Only the first repeat is recorded. `consumed` then stands just past the key's closing
        // quote, so in {"a":1,"a":2} the place is column 10.
        if (!repeated && !open_objects.empty() && parsed.is_string() &&
            !open_objects.back().insert(parsed.get_ref<const std::string&>()).second) {
          repeated = "duplicate field `" + parsed.get_ref<const std::string&>() + "` at " +
                     json_position_text(text, consumed);
        }
        break;
      default:
        break;
    }
    // Answering true keeps the value; false would make the parser discard it. Parsing therefore
    // runs on after a repeat, which is reported once it ends.
    return true;
  };
  Json doc;
  try {
    TrackingIterator first(text.data(), text.data(), &consumed);
    TrackingIterator last(text.data(), text.data() + text.size(), &consumed);
    doc = Json::parse(first, last, on_event, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const Json::exception& e) {
    // A repeated key takes precedence over a syntax error, since it was met earlier in the text.
    if (repeated) return unexpected(*repeated);
    std::string_view msg = e.what();
    // Cuts the library's bracketed tag, such as "[json.exception.parse_error.101] ", and leaves
    // the readable message.
    if (msg.starts_with("[json.exception.")) {
      auto close = msg.find("] ");
      if (close != std::string_view::npos) msg.remove_prefix(close + 2);
    }
    return unexpected(std::string(msg));
  }
  if (repeated) return unexpected(*repeated);
  return doc;
}

std::string json_value_description(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean `" + v.dump() + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::string:
      // dump() already adds the quotes and escapes, so no backquotes are put around it.
      return "string " + v.dump();
    case Json::value_t::object:
      return "map";
    case Json::value_t::array:
      return "sequence";
    default:
      return "value";
  }
}

std::string json_invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + json_value_description(value) + ", expected " + std::string(expected);
}

bool json_read(const Json& v, std::string& out, std::string& err) {
  if (!v.is_string()) {
    err = json_invalid_type(v, "a string");
    return false;
  }
  out = v.get_ref<const std::string&>();
  return true;
}

bool json_read(const Json& v, std::optional<std::string>& out, std::string& err) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  // Read into a local first, so `out` keeps its old value when the type is wrong.
  std::string s;
  if (!json_read(v, s, err)) return false;
  out = std::move(s);
  return true;
}

bool json_read(const Json& v, bool& out, std::string& err) {
  if (!v.is_boolean()) {
    err = json_invalid_type(v, "a boolean");
    return false;
  }
  out = v.get<bool>();
  return true;
}

bool json_read_unsigned(const Json& v, uint64_t max, std::string_view type_name, uint64_t& out, std::string& err) {
  // The parser stores integers without a minus sign as unsigned, so a negative one skips this
  // branch and ends as an invalid value. With a `max` of 255, 200 is taken, while 300 and -3 are
  // both out of range; 3.0 is a float and gets the invalid type message instead.
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    if (n <= max) {
      out = n;
      return true;
    }
  } else if (!v.is_number_integer()) {
    err = json_invalid_type(v, type_name);
    return false;
  }
  err = "invalid value: integer `" + v.dump() + "`, expected " + std::string(type_name);
  return false;
}

std::string debug_path(const std::filesystem::path& path) { return debug_quoted(path.native()); }

}  // namespace ql::core::utils
