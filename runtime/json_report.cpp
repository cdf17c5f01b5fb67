#include "runtime/json_report.h"

#include <cstdio>
#include <optional>

#include "runtime/text.h"

namespace {

// The report format's version: a script can tell a later format apart.
constexpr int kReportVersion = 2;

// The character set a description is read in: the one --charset named
// (desc_charset, or null), or the format's own (formats/table.h), ISO-8859-1
// where there is none.
std::string charset_for(const char *desc_charset, const char *format_charset) {
  if (desc_charset != nullptr) {
    // The name comes from the C library's alias files, read once for the
    // charset asked for, not once a name: every sink of a run is given the
    // same one.
    struct Named {
      std::string asked, name;
    };
    static std::optional<Named> last;
    if (!last || last->asked != desc_charset) last = Named{desc_charset, charset_name(desc_charset)};
    return last->name;
  }
  return format_charset != nullptr ? format_charset : "ISO-8859-1";
}

// A JSON string of bytes of any kind, invalid UTF-8 replaced.
std::string any_string(std::string_view bytes) { return json_string(utf8_or_replaced(bytes)); }

// The messages, one per line: split at each newline, a carriage return
// before it dropped.
std::string message_list(std::string_view said) {
  std::string list = "[";
  while (!said.empty()) {
    const std::size_t newline = said.find('\n');
    std::string_view line = said.substr(0, newline);
    said.remove_prefix(newline == std::string_view::npos ? said.size() : newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (list.size() > 1) list += ',';
    list += any_string(line);
  }
  return list + "]";
}

}  // namespace

void JsonSink::put(Channel, std::string_view bytes) {
  if (echo_ != nullptr) echo_->put(Channel::kError, bytes);
  else std::fwrite(bytes.data(), 1, bytes.size(), stderr);
  said_.append(bytes);
}

void JsonSink::flush(Channel) {
  if (echo_ != nullptr) echo_->flush(Channel::kError);
  else std::fflush(stderr);
}

bool JsonSink::description(std::string_view bytes) {
  has_description_ = true;
  description_.append(bytes);
  return true;
}

void JsonSink::description_member(std::string_view path) {
  has_description_ = true;
  members_.emplace_back(path);
}

std::string JsonSink::line(std::string_view name, const char *format, const char *format_charset, Result result) const {
  std::string out = "{\"report\":" + std::to_string(kReportVersion) + ",\"file\":" + any_string(name);
  if (!is_utf8(name)) out += ",\"file_base64\":\"" + base64(name) + "\"";
  if (stat_) {
    out += ",\"stat\":{\"dev\":" + std::to_string(stat_->st_dev) + ",\"ino\":" + std::to_string(stat_->st_ino) +
           ",\"size\":" + std::to_string(stat_->st_size) + ",\"mtime\":" + std::to_string(stat_->st_mtime) + "}";
  }
  out += ",\"format\":";
  out += format != nullptr ? json_string(format) : "null";
  out += ",\"result\":" + json_string(result_name(result));
  out += ",\"messages\":" + message_list(said_);
  // What follows the description's Base64 and text, and what follows the
  // description, made first so that the line's length is known before the
  // description goes in.
  const bool described = has_description_ && !packed_;
  const std::string charset = described ? charset_for(desc_charset_, format_charset) : std::string();
  std::string rest;
  if (described) {
    rest = ",\"charset\":" + any_string(charset);
    if (!members_.empty()) {
      rest += ",\"members\":[";
      for (std::size_t i = 0; i < members_.size(); ++i) {
        if (i > 0) rest += ',';
        rest += any_string(members_[i]);
      }
      rest += "]";
    }
    rest += truncated_ ? ",\"truncated\":true}" : "}";
  }
  if (stripped_) {
    rest += ",\"stripped\":{\"head\":" + std::to_string((*stripped_)[0]) + ",\"tail\":" +
            std::to_string((*stripped_)[1]) + ",\"track\":" + std::to_string((*stripped_)[2]) + "}";
  }
  if (recovered_ != nullptr) rest += ",\"recovered\":" + json_string(recovered_);
  rest += "}\n";

  if (packed_) {
    out += ",\"description\":{\"packed\":true}";
  } else if (described) {
    out += ",\"description\":{\"bytes\":" + std::to_string(description_.size()) + ",\"base64\":\"";
    // A description of up to the bound makes a line several times its size
    // (a control character takes six), which leaves in one write: it is
    // built once in a string of its final size, the text decoded twice,
    // first to measure it, rather than in copies of its parts.
    const char *decode_as = desc_charset_ != nullptr ? desc_charset_ : charset.c_str();
    const auto decoded = [&](const Utf8Pieces &put) {
      if (!decode_charset(description_, decode_as, put)) utf8_or_replaced(description_, put);
    };
    std::size_t text_size = 0;
    std::string escaped;
    decoded([&](std::string_view utf8) {
      escaped.clear();
      append_json_chars(escaped, utf8);
      text_size += escaped.size();
    });
    constexpr std::string_view kText = "\",\"text\":\"";
    out.reserve(out.size() + base64_size(description_.size()) + kText.size() + text_size + 1 + rest.size());
    append_base64(out, description_);
    out += kText;
    decoded([&](std::string_view utf8) { append_json_chars(out, utf8); });
    out += '"';
  }
  out += rest;
  return out;
}
