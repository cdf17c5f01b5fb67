#include "runtime/json_report.h"

#include <cstdio>

#include "runtime/settings.h"
#include "runtime/text.h"

namespace {

// The report format's version: a script can tell a later format apart.
constexpr int kReportVersion = 2;

// The character set a description is read in when none was named: Amiga
// boards wrote ISO-8859-1 (DMS, LHA), PC boards CP437 (ZIP).
std::string charset_for(const char *format) {
  if (desc_charset != nullptr) return charset_name(desc_charset);
  return format != nullptr && std::string_view(format) == "zip" ? "CP437" : "ISO-8859-1";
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
  std::fwrite(bytes.data(), 1, bytes.size(), stderr);
  said_.append(bytes);
}

void JsonSink::flush(Channel) { std::fflush(stderr); }

void JsonSink::description(std::string_view bytes) {
  has_description_ = true;
  description_.append(bytes);
}

void JsonSink::description_member(std::string_view path) {
  has_description_ = true;
  members_.emplace_back(path);
}

std::string JsonSink::line(std::string_view name, const char *format, Result result) const {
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
  if (packed_) {
    out += ",\"description\":{\"packed\":true}";
  } else if (has_description_) {
    const std::string charset = charset_for(format);
    std::string decoded;
    if (!decode_charset(description_, desc_charset != nullptr ? desc_charset : charset.c_str(), decoded))
      decoded = utf8_or_replaced(description_);
    out += ",\"description\":{\"bytes\":" + std::to_string(description_.size()) + ",\"base64\":\"" +
           base64(description_) + "\",\"text\":" + json_string(decoded) + ",\"charset\":" + any_string(charset);
    if (!members_.empty()) {
      out += ",\"members\":[";
      for (std::size_t i = 0; i < members_.size(); ++i) {
        if (i > 0) out += ',';
        out += any_string(members_[i]);
      }
      out += "]";
    }
    out += truncated_ ? ",\"truncated\":true}" : "}";
  }
  if (stripped_) {
    out += ",\"stripped\":{\"head\":" + std::to_string((*stripped_)[0]) + ",\"tail\":" +
           std::to_string((*stripped_)[1]) + ",\"track\":" + std::to_string((*stripped_)[2]) + "}";
  }
  if (recovered_ != nullptr) out += ",\"recovered\":" + json_string(recovered_);
  return out + "}\n";
}
