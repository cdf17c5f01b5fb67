#include "extractors/listing.h"

#include <charconv>
#include <limits>

#include "runtime/ascii.h"

namespace {

constexpr std::string_view kDescription = "FILE_ID.DIZ";

// A reader of JSON text that walks every value and hands the caller the
// scalar members of the objects in one array: enough for lsar's listing,
// whose "lsarContents" array holds an object for each member.
class JsonWalk {
 public:
  explicit JsonWalk(std::string_view text) : text_(text) {}

  // Reads the document; false when it is no JSON. Each object directly in
  // the array that is the value of key contents becomes one entry of found,
  // with its members whose values are strings, numbers or true/false.
  bool read(std::string_view contents, std::vector<std::vector<std::pair<std::string, std::string>>> &found) {
    contents_ = contents;
    found_ = &found;
    skip_space();
    if (!value(0, false)) return false;
    skip_space();
    return at_ == text_.size();
  }

  // Whether the top object has key (its value any).
  bool has_top_key(std::string_view key) const {
    for (const std::string &k : top_keys_)
      if (k == key) return true;
    return false;
  }

 private:
  static constexpr int kDeepest = 64;

  void skip_space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '\t'))
      ++at_;
  }

  bool take(char c) {
    skip_space();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  // A string, its escapes decoded (\u as UTF-8, surrogates kept apart).
  bool string(std::string &out) {
    if (!take('"')) return false;
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= text_.size()) return false;
      const char e = text_[at_++];
      switch (e) {
        case '"': case '\\': case '/': out += e; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          if (at_ + 4 > text_.size()) return false;
          unsigned code = 0;
          const auto [end, error] = std::from_chars(text_.data() + at_, text_.data() + at_ + 4, code, 16);
          if (error != std::errc() || end != text_.data() + at_ + 4) return false;
          at_ += 4;
          if (code < 0x80) {
            out += static_cast<char>(code);
          } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | code >> 6);
            out += static_cast<char>(0x80 | (code & 0x3F));
          } else {
            out += static_cast<char>(0xE0 | code >> 12);
            out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
          }
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  // A number, true, false or null, as its text.
  bool scalar(std::string &out) {
    skip_space();
    const std::size_t start = at_;
    while (at_ < text_.size() && std::string_view("+-.0123456789eEtruefalsn").find(text_[at_]) != std::string_view::npos)
      ++at_;
    out.assign(text_.substr(start, at_ - start));
    return at_ > start;
  }

  // Any value; depth counts the arrays and objects around it, and
  // in_contents says that it is an element of the contents array.
  bool value(int depth, bool in_contents, std::string *scalar_text = nullptr) {
    if (depth > kDeepest) return false;
    skip_space();
    if (at_ >= text_.size()) return false;
    const char c = text_[at_];
    if (c == '{') return object(depth, in_contents);
    if (c == '[') return array(depth, false);
    std::string text;
    if (c == '"' ? !string(text) : !scalar(text)) return false;
    if (scalar_text != nullptr) *scalar_text = std::move(text);
    return true;
  }

  bool array(int depth, bool contents) {
    take('[');
    if (take(']')) return true;
    do {
      if (!value(depth + 1, contents)) return false;
    } while (take(','));
    return take(']');
  }

  bool object(int depth, bool entry) {
    take('{');
    if (entry) found_->emplace_back();
    if (take('}')) return true;
    do {
      std::string key;
      if (!string(key) || !take(':')) return false;
      if (depth == 0) top_keys_.push_back(key);
      skip_space();
      if (depth == 0 && key == contents_ && at_ < text_.size() && text_[at_] == '[') {
        ++at_;
        if (take(']')) continue;
        do {
          if (!value(depth + 2, true)) return false;
        } while (take(','));
        if (!take(']')) return false;
        continue;
      }
      std::string text;
      const std::size_t before = found_->size();
      if (!value(depth + 1, false, entry ? &text : nullptr)) return false;
      // Only this object's own scalars: not those of objects inside it.
      if (entry && found_->size() == before && !text.empty()) found_->back().emplace_back(key, std::move(text));
    } while (take(','));
    return take('}');
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::string_view contents_;
  std::vector<std::vector<std::pair<std::string, std::string>>> *found_ = nullptr;
  std::vector<std::string> top_keys_;
};

std::uint64_t number_of(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  return error == std::errc() && end == text.data() + text.size() ? value : 0;
}

bool is_set(std::string_view text) { return text != "0" && text != "false" && !text.empty(); }

}  // namespace

std::optional<std::vector<Member>> parse_lsar_listing(std::string_view json) {
  std::vector<std::vector<std::pair<std::string, std::string>>> entries;
  JsonWalk walk(json);
  if (!walk.read("lsarContents", entries) || walk.has_top_key("lsarError") || !walk.has_top_key("lsarContents"))
    return std::nullopt;
  std::vector<Member> members;
  for (const auto &entry : entries) {
    Member member;
    bool indexed = false;
    for (const auto &[key, text] : entry) {
      if (key == "XADFileName") {
        member.name = text;
      } else if (key == "XADIndex") {
        member.index = number_of(text);
        indexed = true;
      } else if (key == "XADFileSize") {
        member.size = number_of(text);
      } else if ((key == "XADIsDirectory" || key == "XADIsLink" || key == "XADIsHardLink" ||
                  key == "XADIsCharacterDevice" || key == "XADIsBlockDevice" || key == "XADIsFIFO" ||
                  key == "XADIsResourceFork") &&
                 is_set(text)) {
        member.plain = false;
      }
    }
    // A member without its index cannot be asked for.
    if (!indexed) member.plain = false;
    members.push_back(std::move(member));
  }
  return members;
}

std::vector<Member> parse_7z_listing(std::string_view text) {
  std::vector<Member> members;
  bool open = false;
  std::uint64_t index = 0;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) {
      open = false;
      continue;
    }
    const std::size_t equals = line.find(" = ");
    const std::string_view key = equals == std::string_view::npos ? line : line.substr(0, equals);
    const std::string_view value = equals == std::string_view::npos ? std::string_view() : line.substr(equals + 3);
    if (key == "Path") {
      // A second path in one block is a name that holds a newline and a
      // made-up line: neither member is trusted.
      if (open) members.back().plain = false;
      members.push_back({std::string(value), index++, 0, !open});
      open = true;
      continue;
    }
    if (!open) continue;
    Member &member = members.back();
    if (key == "Size") {
      member.size = number_of(value);
    } else if (key == "Folder" && value == "+") {
      member.plain = false;
    } else if (key == "Encrypted" && value == "+") {
      member.encrypted = true;
    } else if ((key == "Symbolic Link" || key == "Hard Link" || key == "Link") && !value.empty()) {
      member.plain = false;
    } else if (key == "Attributes") {
      // "A -rw-r--r--": Windows attributes, then a Unix mode when one was
      // stored; a directory or reparse point, or a mode that is no file.
      if (value.find('D') < value.find(' ')) member.plain = false;
      if (const std::size_t space = value.find(' ');
          space != std::string_view::npos && space + 1 < value.size() && value[space + 1] != '-')
        member.plain = false;
    }
  }
  return members;
}

std::vector<Member> parse_bsdtar_listing(std::string_view text) {
  std::vector<Member> members;
  std::uint64_t index = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t newline = text.find('\n', at);
    if (newline == std::string_view::npos) newline = text.size();
    const std::string_view line = text.substr(at, newline - at);
    at = newline + 1;
    if (line.size() < kDescription.size() + 11) continue;
    Member member;
    member.index = index++;
    member.plain = line[0] == '-';
    // A link's line goes on after its name with its target.
    std::size_t end = line.size();
    if (const std::size_t arrow = line.find(" -> "); line[0] == 'l' && arrow != std::string_view::npos) end = arrow;
    if (const std::size_t hard = line.find(" link to "); line[0] == 'h' && hard != std::string_view::npos) end = hard;
    // The name, and any "./" before it (an archive made of a folder named
    // "."), after the date's space.
    std::size_t start = end >= kDescription.size() ? end - kDescription.size() : 0;
    while (start >= 3 && line.substr(start - 2, 2) == "./") start -= 2;
    if (start == 0 || line[start - 1] != ' ') {
      member.plain = false;
      start = line.rfind(' ', end - 1) + 1;
    }
    member.name = std::string(line.substr(start, end - start));
    members.push_back(std::move(member));
  }
  return members;
}

const Member *description_member(const std::vector<Member> &members, bool *shadowed) {
  if (shadowed != nullptr) *shadowed = false;
  for (const Member &member : members) {
    std::string_view name = member.name;
    while (name.starts_with("./")) name.remove_prefix(2);
    if (!member.plain || name.size() != kDescription.size() ||
        !same_ignoring_case(std::string(name).c_str(), kDescription.data()))
      continue;
    bool shared = false;
    for (const Member &other : members) shared = shared || (!other.plain && other.name == member.name);
    if (!shared) return &member;
    if (shadowed != nullptr) *shadowed = true;
  }
  return nullptr;
}

std::uint64_t claimed_total(const std::vector<Member> &members) {
  std::uint64_t total = 0;
  for (const Member &member : members)
    total = member.size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                            : total + member.size;
  return total;
}
