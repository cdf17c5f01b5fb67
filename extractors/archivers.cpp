// RAR, LZX, ARC and ZOO through unar and lsar; 7z, ARJ and CAB through
// 7-Zip's 7zz; the tar family through libarchive's bsdtar.
//
// Each reader lists the members named FILE_ID.DIZ (in any case, at the
// root) first, and asks for the description by what the listing says of it:
// unar by its index, 7zz and bsdtar by its exact name (letters, '_' and
// '.', so no pattern). A link, directory or device of that name is never
// shown: the extractor would give the link's target, or follow it.
#include "extractors/readers.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "extractors/listing.h"
#include "extractors/run.h"
#include "io/fd.h"
#include "io/open.h"
#include "runtime/ascii.h"
#include "runtime/bounds.h"
#include "runtime/config.h"
#include "runtime/report.h"
#include "runtime/signals.h"

namespace {

using namespace std::string_view_literals;

// The most of a listing of every member that is read for the sizes they
// claim; an archive of more members than that is tested without the look
// at their sizes, bounded by the name's time alone.
constexpr std::uint64_t kSizesLimit = 32 << 20;

// A pattern that matches FILE_ID.DIZ in any case, for the listers that
// take shell patterns (lsar, bsdtar); neither matches it below the root.
constexpr const char *kAnyCase = "[Ff][Ii][Ll][Ee]_[Ii][Dd].[Dd][Ii][Zz]";

// The status of a tester or extractor that ran to its end with a word of
// the archive: 0 fine, 1 damage found.
int exit_status(int wait_status) { return wait_status >= 0 && WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

bool says(std::string_view said, std::string_view words) { return said.find(words) != std::string_view::npos; }

// --- unar and lsar -------------------------------------------------------

// unar and lsar 1.10: 0 fine; 1 a member that failed its checksum or could
// not be unpacked, or an archive that could not be parsed; 2 a password
// needed ("This archive requires a password to unpack.").
Result judge_unar(int wait_status, std::string_view said, std::uint64_t) {
  switch (exit_status(wait_status)) {
    case 0:
      return Result::kOk;
    case 1:
      return Result::kDamaged;
    case 2:
      return says(said, "requires a password") ? Result::kUntestable : Result::kFailed;
    default:
      return Result::kFailed;
  }
}

// lsar -t's lines that say nothing of damage: the archive's own line
// ("PATH: RAR"), a member that passed ("NAME... OK.") or that has nothing
// to test (a directory or link: "NAME... "; a CAB or tar member: "NAME...
// Unknown."), and the count at the end.
bool passed_line(std::string_view line) {
  while (line.ends_with('\n') || line.ends_with('\r') || line.ends_with(' ')) line.remove_suffix(1);
  if (line.ends_with("... OK.") || line.ends_with("...") || line.ends_with("... Unknown.")) return true;
  if (line.ends_with(" failed.") && says(line, " passed, ")) return true;
  // The archive's own line: its path and the name of its format, or its
  // path alone, when what follows it is said on standard error.
  return !says(line, "... ") && (says(line, ": ") || line.ends_with(':')) && !says(line, "password") &&
         !says(line, "failed") && !says(line, "rror");
}

// The private directory in which an archive read by unar or lsar is known
// by a link to its descriptor: those programs take any file beside an
// archive whose name differs only in a number for another volume of it,
// so the archive must be alone, or with the volumes of its own set only.
// The links are named "a" and the suffix of each volume's name; the
// directory and its links go when the object does, or when a signal ends
// the run.
class PrivateLinks {
 public:
  // Makes the directory in $TMPDIR (or /tmp), with one link for each of
  // suffixes, the first to descriptor 3, the next to 4 and on. valid()
  // tells whether it was made; it says why not itself.
  explicit PrivateLinks(const std::vector<std::string> &suffixes) {
    const char *tmp = std::getenv("TMPDIR");
    path_ = std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/dizscan-XXXXXX";
    if (mkdtemp(path_.data()) == nullptr) {
      error_reportf(errno, "Cannot make a private directory in %s", path_.substr(0, path_.rfind('/')).c_str());
      path_.clear();
      return;
    }
    const std::size_t slash = path_.rfind('/');
    dir_name_ = path_.substr(slash + 1);
    parent_ = Fd(open(path_.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    dir_ = Fd(open(path_.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    removed_ = {parent_.get(), dir_name_.c_str(), dir_.get(), nullptr};
    links_.reserve(suffixes.size());
    for (const std::string &suffix : suffixes) links_.push_back("a" + suffix);
    for (const std::string &link : links_) entries_.push_back(link.c_str());
    entries_.push_back(nullptr);
    removed_.entries = entries_.data();
    remove_dir_on_stop(&removed_);
    if (!parent_.valid() || !dir_.valid()) {
      error_reportf(errno, "Cannot make a private directory in %s", path_.substr(0, slash).c_str());
      return;
    }
    for (std::size_t i = 0; i < links_.size(); ++i) {
      const std::string target = "/proc/self/fd/" + std::to_string(3 + i);
      if (symlinkat(target.c_str(), dir_.get(), links_[i].c_str()) != 0) {
        error_reportf(errno, "Cannot make a link in %s", path_.c_str());
        return;
      }
    }
    made_ = true;
  }

  ~PrivateLinks() {
    if (path_.empty()) return;
    const SignalHold hold;
    for (const std::string &link : links_) unlinkat(dir_.get(), link.c_str(), 0);
    if (parent_.valid()) unlinkat(parent_.get(), dir_name_.c_str(), AT_REMOVEDIR);
    remove_dir_on_stop(nullptr);
  }
  PrivateLinks(const PrivateLinks &) = delete;
  PrivateLinks &operator=(const PrivateLinks &) = delete;

  bool valid() const { return made_; }
  // The path of the first link, the archive's; and of the directory.
  std::string archive_path() const { return path_ + "/" + links_.front(); }
  const std::string &path() const { return path_; }

 private:
  std::string path_, dir_name_;
  Fd parent_, dir_;
  std::vector<std::string> links_;
  std::vector<const char *> entries_;
  RemovedDir removed_{};
  bool made_ = false;
  // While the links live, a signal that ends the run removes them.
  SignalCleanup cleanup_;
};

// What a RAR archive's main header says of the set it belongs to.
struct RarSet {
  bool volume = false;  // one volume of a set
  bool first = false;   // its first
  bool new_naming = false;  // named NAME.partN.rar, not NAME.rar, NAME.r00
};

// Reads a base-128 number of RAR 5 at at; false past the end.
bool rar5_number(std::string_view head, std::size_t &at, std::uint64_t &value) {
  value = 0;
  for (int shift = 0; shift < 64 && at < head.size(); shift += 7) {
    const auto byte = static_cast<std::uint8_t>(head[at++]);
    value |= std::uint64_t{byte & 0x7Fu} << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

RarSet rar_set(std::string_view head, std::size_t start) {
  RarSet set;
  head.remove_prefix(std::min(start, head.size()));
  if (head.starts_with("Rar!\x1a\x07\x00"sv) && head.size() >= 7 + 5) {
    // RAR 1.5 to 4: the main header's CRC, its type 0x73, its flags.
    if (static_cast<std::uint8_t>(head[9]) != 0x73) return set;
    const unsigned flags = static_cast<std::uint8_t>(head[10]) | static_cast<unsigned>(static_cast<std::uint8_t>(head[11])) << 8;
    set.volume = (flags & 0x0001) != 0;
    set.first = (flags & 0x0100) != 0;
    set.new_naming = (flags & 0x0010) != 0;
  } else if (head.starts_with("Rar!\x1a\x07\x01\x00"sv)) {
    // RAR 5: the header's CRC-32, its size, type 1, its flags, the sizes
    // its flags announce, then the archive's flags.
    std::size_t at = 8 + 4;
    std::uint64_t size, type, flags, skip, archive_flags;
    if (!rar5_number(head, at, size) || !rar5_number(head, at, type) || type != 1 || !rar5_number(head, at, flags))
      return set;
    if ((flags & 1) != 0 && !rar5_number(head, at, skip)) return set;
    if ((flags & 2) != 0 && !rar5_number(head, at, skip)) return set;
    if (!rar5_number(head, at, archive_flags)) return set;
    set.volume = (archive_flags & 1) != 0;
    set.first = set.volume && (archive_flags & 2) == 0;
    set.new_naming = true;
  }
  return set;
}

// The suffixes of the further volumes of the set whose first volume's name
// in its directory is base: "NAME.part1.rar" is followed by
// "NAME.part2.rar" and on (as wide), "NAME.rar" by "NAME.r00" to
// "NAME.r99"; as far as each exists as a regular file there, opened into
// fds. The first entry is the first volume's own suffix; the stem is what
// comes before it.
constexpr std::size_t kMostVolumes = 200;

std::vector<std::string> volume_suffixes(const InputFile &archive, std::vector<Fd> &fds, std::size_t &stem) {
  const std::string &base = archive.base;
  std::vector<std::string> suffixes;
  stem = base.size() - std::min<std::size_t>(base.size(), 4);
  const auto lower = [](std::string text) {
    for (char &c : text)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
  };
  const std::string low = lower(base);
  std::vector<std::string> next;
  if (!low.ends_with(".rar")) return {base.substr(stem)};
  const std::size_t part = low.rfind(".part");
  const std::size_t digits = part == std::string::npos ? 0 : base.size() - 4 - (part + 5);
  if (part != std::string::npos && digits > 0 &&
      base.substr(part + 5, digits).find_first_not_of("0123456789") == std::string::npos) {
    stem = part;
    const unsigned long first = std::strtoul(base.substr(part + 5, digits).c_str(), nullptr, 10);
    for (unsigned long k = first + 1; next.size() < kMostVolumes; ++k) {
      std::string number = std::to_string(k);
      if (number.size() < digits) number.insert(0, digits - number.size(), '0');
      next.push_back(base.substr(part, 5) + number + base.substr(base.size() - 4));
      if (next.size() >= kMostVolumes || number.size() > digits + 1) break;
    }
  } else {
    const char r = base[base.size() - 3];  // 'r' or 'R', as the name has it
    for (int k = 0; k < 100; ++k) {
      std::string suffix = ".";
      suffix += r;
      suffix += static_cast<char>('0' + k / 10);
      suffix += static_cast<char>('0' + k % 10);
      next.push_back(suffix);
    }
  }
  suffixes.push_back(base.substr(stem));
  for (const std::string &suffix : next) {
    const std::string volume = base.substr(0, stem) + suffix;
    Fd fd(openat(archive.dir.get(), volume.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) break;
    suffixes.push_back(suffix);
    fds.push_back(std::move(fd));
  }
  return suffixes;
}

Result lsar_test(const Handover &handover, const std::string &path, const char *name, ExtractorMessages &messages,
                 const char *index) {
  Command test{DIZSCAN_LSAR, {"-nr", "-t"}, judge_unar};
  test.testing = index == nullptr;
  if (index != nullptr) test.args.emplace_back("-i");
  test.args.push_back(path);
  if (index != nullptr) test.args.emplace_back(index);
  test.hidden = passed_line;
  return run_command(test, handover, name, Output::kMessages, messages);
}

// --- 7zz -----------------------------------------------------------------

// A password given to every run, so that 7zz never waits for one: an
// encrypted member then fails as with a wrong one, and is said to need a
// password.
constexpr const char *kNoPassword = "-pdizscan";

// 7zz's words for damage: a checksum, the data or the headers wrong, an
// archive cut short or none of the type; "Data Error in encrypted file"
// and "CRC Failed in encrypted file" are those of a wrong password.
bool says_damage(std::string_view said) {
  for (const std::string_view line : lines_of(said)) {
    if (says(line, "in encrypted file")) continue;
    for (const std::string_view words : {"CRC Failed"sv, "Data Error"sv, "Headers Error"sv, "Unexpected end"sv,
                                         "Cannot open the file as"sv, "is not archive"sv, "Unavailable data"sv})
      if (says(line, words)) return true;
  }
  return false;
}

// 7zz's words for a member it cannot check: encrypted, or in a method
// Debian's build lacks.
bool says_unreadable(std::string_view said) {
  return says(said, "Wrong password") || says(said, "Unsupported Method") || says(said, "encrypted archive");
}

// Blank lines, which 7zz puts around its errors.
bool blank_line(std::string_view line) { return line.find_first_not_of(" \r\n") == std::string_view::npos; }

// 7zz: 0 fine, 1 a warning (data after the end, for instance); 2 a fatal
// error: untestable when it says that a member is encrypted or in a method
// it lacks and nothing of damage, else damaged (a CRC, data or header error, or no archive of the
// type); 7 (command line), 8 (memory) and 255 (stopped): failed.
Result judge_7z(int wait_status, std::string_view said, std::uint64_t) {
  switch (exit_status(wait_status)) {
    case 0:
    case 1:
      return Result::kOk;
    case 2:
      return says_unreadable(said) && !says_damage(said) ? Result::kUntestable : Result::kDamaged;
    default:
      return Result::kFailed;
  }
}

// --- bsdtar --------------------------------------------------------------

// gzip -t: 0 fine, 2 a warning (trailing garbage ignored), 1 an error (a
// CRC or the data wrong, the stream cut short).
Result judge_gzip(int wait_status, std::string_view, std::uint64_t) {
  switch (exit_status(wait_status)) {
    case 0:
    case 2:
      return Result::kOk;
    case 1:
      return Result::kDamaged;
    default:
      return Result::kFailed;
  }
}

// bsdtar's lines that say only that no member matched what it was asked for.
bool no_match_line(std::string_view line) {
  return says(line, ": Not found in archive") || says(line, "Error exit delayed from previous errors");
}

// bsdtar: 0 fine; 1 an error: none when all it said was that no member
// matched, damaged otherwise.
Result judge_bsdtar(int wait_status, std::string_view said, std::uint64_t) {
  switch (exit_status(wait_status)) {
    case 0:
      return Result::kOk;
    case 1: {
      for (const std::string_view line : lines_of(said))
        if (!no_match_line(line)) return Result::kDamaged;
      return Result::kNoDescription;
    }
    default:
      return Result::kFailed;
  }
}

// The description among members, saying when a plain FILE_ID.DIZ was
// passed over for sharing its name with a link.
const Member *find_description(const std::vector<Member> &members, const char *name) {
  bool shadowed = false;
  const Member *description = description_member(members, &shadowed);
  if (shadowed && description == nullptr) report_shadowed(name);
  return description;
}

// Tells the report that the description was found, and its member.
void report_found(const Member *description, MessageSink &sink, bool json) {
  if (description == nullptr || !json) return;
  sink.description({});
  sink.description_member(description->name);
}

// Whether the sizes that the members claim pass the bound on what a test of
// the archive may decode; if so, says that the test is not run.
bool claims_past_bound(const InputFile &archive, const std::vector<Member> &members, const char *name) {
  const std::uint64_t bound = test_bytes_bound(static_cast<std::uint64_t>(archive.st.st_size));
  if (claimed_total(members) <= bound) return false;
  report_test_not_run(name, claimed_total(members), bound);
  return true;
}

// Shows the description by the command show, and tells the report which
// member it was when it was found: even when it is empty, or the extractor
// found it damaged after printing it.
Result show_member(const Command &show, const Handover &handover, const char *name, const Member &description,
                   ExtractorMessages &messages, const Options &options) {
  std::uint64_t bytes = 0;
  const Result result = run_command(show, handover, name, Output::kDescription, messages, nullptr, &bytes);
  if (result == Result::kOk || bytes > 0) report_found(&description, message_sink(), options.json_report);
  return result;
}

// The worse of the test's verdict and the description's, as for ZIP.
Result combined(Result tested, Result shown) {
  if (!is_failure(tested)) return shown;
  return is_failure(shown) ? worse(tested, shown) : tested;
}

}  // namespace

Result read_unar(const char *name, const InputFile &archive, const Format &row, const Options &options) {
  // A RAR archive that says it is the first volume of a set is read with
  // the volumes beside it that its naming gives; any other is read alone.
  std::vector<Fd> volumes;
  std::size_t stem = 0;
  std::vector<std::string> suffixes;
  const std::string head = [&] {
    std::string bytes(kHeadSize, '\0');
    const ssize_t got = pread(archive.read.get(), bytes.data(), bytes.size(), 0);
    bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return bytes;
  }();
  const std::size_t start = std::string_view(row.name) == "rar" ? row.locate(head, true) : std::string_view::npos;
  RarSet set = start != std::string_view::npos ? rar_set(head, start) : RarSet{};
  // Before RAR 3.0 no header said which volume was first: the one named
  // NAME.rar, as its later ones are NAME.r00 and on.
  if (set.volume && !set.first && !set.new_naming && archive.base.size() > 4 &&
      same_ignoring_case(archive.base.substr(archive.base.size() - 4).c_str(), ".rar"))
    set.first = true;
  if (set.volume && !set.first) {
    // A later volume holds no whole member of its own to read alone.
    err_msg("%s: a later volume of a RAR set; its description is read with the set's first volume.\n",
            shown_name(name).c_str());
    return Result::kNoDescription;
  }
  if (set.volume) {
    suffixes = volume_suffixes(archive, volumes, stem);
  } else {
    const std::string &base = archive.base;
    const std::size_t dot = base.rfind('.');
    suffixes = {dot != std::string::npos && base.size() - dot <= 5 ? base.substr(dot) : std::string(".") + row.name};
    stem = base.size() - (dot != std::string::npos && base.size() - dot <= 5 ? base.size() - dot : 0);
  }
  const PrivateLinks links(suffixes);
  if (!links.valid()) return Result::kFailed;
  Handover handover;
  handover.fds.push_back(archive.read.get());
  for (const Fd &volume : volumes) handover.fds.push_back(volume.get());
  const std::string path = links.archive_path();
  // Messages name the archive as given, and its volumes by its stem.
  const std::string shown = shown_name(name);
  handover.shown_as = {{path, shown}};
  if (volumes.size() > 0) {
    const std::string given(name);
    handover.shown_as.emplace_back(links.path() + "/a", shown_name(given.substr(0, given.size() - (archive.base.size() - stem)).c_str()));
  }
  ExtractorMessages messages(name, handover);

  // In the report's test mode every member is listed, for the sizes they
  // claim; otherwise only those named FILE_ID.DIZ.
  const bool whole = options.tests_whole_archive();
  Result tested = Result::kOk;
  if (whole) {
    Command sizes{DIZSCAN_LSAR, {"-nr", "-ja", path}, judge_unar};
    sizes.quiet = true;
    std::string all;
    const bool listed_all = run_command(sizes, handover, name, Output::kKept, messages, &all, nullptr,
                                        kSizesLimit) != Result::kFailed;
    const std::optional<std::vector<Member>> every = parse_lsar_listing(all);
    if (listed_all && every && claims_past_bound(archive, *every, name))
      tested = Result::kUntestable;
    else
      tested = lsar_test(handover, path, name, messages, nullptr);
  }
  const Command list{DIZSCAN_LSAR, {"-nr", "-ja", path, kAnyCase}, judge_unar};
  std::string listed;
  const Result listing = run_command(list, handover, name, Output::kKept, messages, &listed);
  std::optional<std::vector<Member>> members = parse_lsar_listing(listed);
  if (!members || listing != Result::kOk) {
    messages.finish(DIZSCAN_LSAR);
    // The listing's own words, when it said none.
    if (!members && listing == Result::kOk) return combined(tested, Result::kDamaged);
    return combined(tested, listing == Result::kOk ? Result::kDamaged : listing);
  }
  const Member *description = find_description(*members, name);
  Result result = Result::kNoDescription;
  if (description != nullptr) {
    const std::string index = std::to_string(description->index);
    // unar writes a stored member whose checksum is wrong without a word, so
    // the member is tested first, unless the whole test passed it already.
    result = tested == Result::kOk && whole ? Result::kOk : lsar_test(handover, path, name, messages, index.c_str());
    if (result == Result::kOk) {
      const Command show{DIZSCAN_UNAR, {"-nr", "-q", "-o", "-", "-i", path, index}, judge_unar};
      result = show_member(show, handover, name, *description, messages, options);
    }
  }
  messages.finish(DIZSCAN_UNAR);
  return combined(tested, result);
}

Result read_7z(const char *name, const InputFile &archive, const Format &row, const Options &options) {
  const Handover handover = handed_over(archive, name);
  ExtractorMessages messages(name, handover);
  const std::string type = std::string("-t") + row.name;
  // The switches of every run: the archive's type as its name says, the
  // password that is never asked for, no progress, no wildcards.
  Command list{DIZSCAN_7ZZ, {"l", "-slt", "-ba", "-bsp0", type, kNoPassword, "-spd"}, judge_7z};
  list.hidden = blank_line;
  Result tested = Result::kOk;
  if (options.tests_whole_archive()) {
    Command sizes = list;
    sizes.quiet = true;
    sizes.args.emplace_back("/dev/fd/3");
    std::string all;
    const bool listed_all = run_command(sizes, handover, name, Output::kKept, messages, &all, nullptr,
                                        kSizesLimit) != Result::kFailed;
    if (listed_all && claims_past_bound(archive, parse_7z_listing(all), name)) {
      tested = Result::kUntestable;
    } else {
      Command test{DIZSCAN_7ZZ, {"t", "-bso0", "-bsp0", type, kNoPassword, "/dev/fd/3"}, judge_7z};
      test.testing = true;
      test.hidden = blank_line;
      tested = run_command(test, handover, name, Output::kMessages, messages);
    }
  }
  list.args.insert(list.args.end(), {"-ssc-", "/dev/fd/3", "--", "FILE_ID.DIZ"});
  std::string listed;
  const Result listing = run_command(list, handover, name, Output::kKept, messages, &listed);
  const std::vector<Member> members = parse_7z_listing(listed);
  Result result = listing == Result::kOk ? Result::kNoDescription : listing;
  const Member *description = listing == Result::kOk ? find_description(members, name) : nullptr;
  if (description != nullptr && description->encrypted) {
    // 7zz would decrypt it with the password given to keep it from asking:
    // noise, which a stored member does not even fail a check for.
    err_msg("%s: FILE_ID.DIZ is encrypted, and no password is given.\n", shown_name(name).c_str());
    result = Result::kUntestable;
  } else if (description != nullptr) {
    Command show{DIZSCAN_7ZZ,
                 {"e", "-so", "-bso0", "-bsp0", type, kNoPassword, "-spd", "/dev/fd/3", "--", description->name},
                 judge_7z};
    show.hidden = blank_line;
    result = show_member(show, handover, name, *description, messages, options);
  }
  messages.finish(DIZSCAN_7ZZ);
  return combined(tested, result);
}

Result read_bsdtar(const char *name, const InputFile &archive, const Options &options) {
  // bsdtar takes an empty file for an archive without members, whatever
  // compression its name says; it is none.
  if (archive.st.st_size == 0) {
    err_msg("%s is empty: no tar archive.\n", shown_name(name).c_str());
    return Result::kDamaged;
  }
  const Handover handover = handed_over(archive, name);
  ExtractorMessages messages(name, handover);
  Result tested = Result::kOk;
  if (options.tests_whole_archive()) {
    // Every member's data, counted and dropped: tar keeps no checksum of
    // it, so what the test proves is that the archive and its compression
    // read to their end.
    Command test{DIZSCAN_BSDTAR, {"-x", "-O", "-f", "/dev/fd/3"}, judge_bsdtar};
    test.testing = true;
    tested = run_command(test, handover, name, Output::kCounted, messages, nullptr, nullptr,
                         test_bytes_bound(static_cast<std::uint64_t>(archive.st.st_size)));
    if (tested == Result::kNoDescription) tested = Result::kOk;
    // bsdtar reads a gzip stream to its end without checking the CRC-32
    // there: gzip itself does, once the archive has read within the bounds.
    char magic[2];
    if (tested == Result::kOk && pread(archive.read.get(), magic, sizeof magic, 0) == 2 && magic[0] == '\x1f' &&
        magic[1] == '\x8b') {
      Command check{DIZSCAN_GZIP, {"-t", "/dev/fd/3"}, judge_gzip};
      check.testing = true;
      tested = run_command(check, handover, name, Output::kMessages, messages);
    }
  }
  std::string listed;
  // That no member matched the pattern is no message worth showing.
  Command list{DIZSCAN_BSDTAR, {"-t", "-v", "-f", "/dev/fd/3", kAnyCase}, judge_bsdtar};
  list.hidden = no_match_line;
  const Result listing = run_command(list, handover, name, Output::kKept, messages, &listed);
  const std::vector<Member> members = parse_bsdtar_listing(listed);
  const Member *description = listing == Result::kOk ? find_description(members, name) : nullptr;
  Result result = listing == Result::kOk || listing == Result::kNoDescription ? Result::kNoDescription : listing;
  if (description != nullptr) {
    std::string member = description->name;
    while (member.starts_with("./")) member.erase(0, 2);
    const Command show{DIZSCAN_BSDTAR, {"-x", "-q", "-O", "-f", "/dev/fd/3", "--", member}, judge_bsdtar};
    result = show_member(show, handover, name, *description, messages, options);
  }
  messages.finish(DIZSCAN_BSDTAR);
  return combined(tested, result);
}
