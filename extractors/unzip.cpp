// ZIP archives through Info-ZIP's unzip (and its zipinfo mode, unzip -Z).
//
// unzip is given the archive as "/dev/fd/3" where the table's entry has
// "$FILENAME", and the environment variable FILENAME says the same. So it
// reads exactly the file that was named, whatever its name (given a name it
// cannot open or read as a ZIP archive, unzip would go on to NAME.zip and
// NAME.ZIP), and no name ever reaches it.
#include "extractors/readers.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string_view>

#include <sys/wait.h>

#include "extractors/run.h"
#include "extractors/zip_directory.h"
#include "io/open.h"
#include "runtime/ascii.h"
#include "runtime/bounds.h"
#include "runtime/config.h"
#include "runtime/report.h"
#include "runtime/settings.h"

namespace {

// The set of exit statuses, 0 to 31, that the table gives as bits.
constexpr std::uint32_t exit_statuses(std::initializer_list<int> statuses) {
  std::uint32_t bits = 0;
  for (const int status : statuses) bits |= std::uint32_t{1} << status;
  return bits;
}

}  // namespace

// unzip's 1 is a warning (the description was printed, for instance from an
// archive with data in front of it) and 11 says that no member matched: the
// archive has no description.
const ListerEntry format[] = {
    {"zip", {DIZSCAN_UNZIP, "-C", "-p", "\"$FILENAME\"", "FILE_ID.DIZ"}, exit_statuses({0, 1, 11})},
    {},
};

namespace {

// The whole-archive test of a ZIP archive that the report's test mode runs
// before the description is read: unzip says only what is wrong, on its
// standard output. 1 is a warning, as for the description.
const ListerEntry kZipTest = {"zip", {DIZSCAN_UNZIP, "-tqq", "\"$FILENAME\""}, exit_statuses({0, 1})};

// The sizes the members of a ZIP archive claim, added up: "N files, X bytes
// uncompressed, ..." on standard output (with zipinfo's complaints, if any).
const ListerEntry kZipTotals = {"zip", {DIZSCAN_UNZIP, "-Zt", "\"$FILENAME\""}, exit_statuses({0, 1})};

// The members that the description command prints, one a line in archive
// order, each line as ls -l would start it ("-rw-r--r--", "lrwxrwxrwx")
// and ending in the member's name. They match FILE_ID.DIZ in some case, so
// every name is 11 bytes long and holds no newline.
const ListerEntry kZipMembers = {"zip", {DIZSCAN_UNZIP, "-Z", "-C", "\"$FILENAME\"", "FILE_ID.DIZ"}, exit_statuses({0, 1})};

// unzip's exit status when no member matched: the archive has no
// description.
constexpr int kNoMemberMatched = 11;
// The word of a table entry that stands for the archive.
constexpr std::string_view kArchiveWord = "\"$FILENAME\"";
// The archive's path as unzip knows it.
constexpr const char *kHandedOver = "/dev/fd/3";

// unzip's word for a member it skipped, having no password to decrypt it.
constexpr std::string_view kNoPassword = "unable to get password";

// True when every line that unzip said is one that skips a member it could
// not decrypt or decode, or a warning about the archive as a whole: nothing
// in it says a member is damaged.
bool only_skipped(std::string_view said) {
  for (std::string_view line : lines_of(said)) {
    line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
    if (!line.empty() && !line.starts_with("skipping: ") && !line.starts_with("warning [") &&
        !line.starts_with("(attempting to process anyway)"))
      return false;
  }
  return true;
}

// What unzip's wait status says of the archive (the table of unzip's
// statuses is in the README):
// - one of the entry's fine statuses (0, and 1 for a warning): kOk, or
//   kNoDescription for 11 (no member matched) and for an archive without
//   members ("zipfile is empty" with nothing printed);
// - 2, 3 (errors in the archive's structure), 9 (no ZIP archive), 12
//   (overlapped components, a possible "zip bomb") and 51 (it ends too
//   early): kDamaged;
// - 81 (a method or encryption unzip lacks): kUntestable; 5 or 82 saying
//   that a password was needed: kUntestable when all it said was members
//   skipped, kDamaged when it also found damage (a bad CRC beside an
//   encrypted member gives 5 as well);
// - any other status (memory, options, a full disk, an interrupt) and an
//   end by a signal: kFailed.
Result status_result(std::uint32_t fine_statuses, int wait_status, std::string_view said, std::uint64_t shown) {
  if (wait_status < 0 || !WIFEXITED(wait_status)) return Result::kFailed;
  const int status = WEXITSTATUS(wait_status);
  if (status < 32 && (fine_statuses >> status & 1) != 0) {
    const bool no_members = shown == 0 && said.find("zipfile is empty") != std::string::npos;
    return status == kNoMemberMatched || no_members ? Result::kNoDescription : Result::kOk;
  }
  switch (status) {
    case 2:
    case 3:
    case 9:
    case 12:
    case 51:
      return Result::kDamaged;
    case 81:
      return Result::kUntestable;
    case 5:
    case 82:
      if (said.find(kNoPassword) == std::string::npos) return Result::kFailed;
      return only_skipped(said) ? Result::kUntestable : Result::kDamaged;
    default:
      return Result::kFailed;
  }
}

Result judge_description(int wait_status, std::string_view said, std::uint64_t shown) {
  return status_result(format[0].fine_statuses, wait_status, said, shown);
}

Result judge_check(int wait_status, std::string_view said, std::uint64_t shown) {
  return status_result(kZipTest.fine_statuses, wait_status, said, shown);
}

// The command of a table entry, the archive's word standing for the archive
// handed over as descriptor 3.
Command command_of(const ListerEntry &entry, Judge judge) {
  Command command{entry.words[0], {}, judge};
  for (const char *const *word = entry.words + 1; word != std::end(entry.words) && *word != nullptr; ++word)
    command.args.emplace_back(*word == kArchiveWord ? kHandedOver : *word);
  command.own_environment = true;
  command.testing = &entry == &kZipTest || &entry == &kZipTotals;
  return command;
}

// The bytes that the members of the archive claim to hold, or nothing when
// the listing does not say.
std::optional<std::uint64_t> claimed_size(const Handover &handover, const char *name, ExtractorMessages &messages) {
  std::string listed;
  if (run_command(command_of(kZipTotals, judge_check), handover, name, Output::kKept, messages, &listed) ==
      Result::kFailed)
    return std::nullopt;
  const std::size_t words = listed.find(" bytes uncompressed");
  const std::size_t start = listed.rfind(' ', words == std::string::npos ? 0 : words - 1);
  if (words == std::string::npos || start == std::string::npos) return std::nullopt;
  const std::string number = listed.substr(start + 1, words - start - 1);
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  errno = 0;
  const unsigned long long size = std::strtoull(number.c_str(), nullptr, 10);
  if (errno == ERANGE) return UINT64_MAX;
  return size;
}

// The whole-archive test: unzip -tqq, which prints nothing to count by, run
// only when what the members claim to hold is within the bound on the bytes
// a test decodes; a member whose data expands beyond what it claims is
// stopped by the name's time.
Result test_zip_archive(const InputFile &archive, const Handover &handover, const char *name,
                        ExtractorMessages &messages) {
  const std::uint64_t bound = test_bytes_bound(static_cast<std::uint64_t>(archive.st.st_size));
  if (const std::optional<std::uint64_t> claimed = claimed_size(handover, name, messages);
      claimed && *claimed > bound) {
    report_test_not_run(name, *claimed, bound);
    return Result::kUntestable;
  }
  return run_command(command_of(kZipTest, judge_check), handover, name, Output::kMessages, messages);
}

// The members that the description command would print, in archive order,
// each with whether it is a plain file (not a symbolic link, whose target
// unzip would print as its bytes); none when the listing does not run to
// its end.
struct ListedMember {
  std::string name;
  bool plain;
};

std::vector<ListedMember> listed_members(const Handover &handover, const char *name, ExtractorMessages &messages) {
  std::string listed;
  Command listing = command_of(kZipMembers, judge_check);
  listing.quiet = true;
  if (run_command(listing, handover, name, Output::kKept, messages, &listed) == Result::kFailed) return {};
  std::vector<ListedMember> members;
  constexpr std::size_t kNameSize = sizeof "FILE_ID.DIZ" - 1;
  for (const std::string_view line : lines_of(listed)) {
    // A member's line; zipinfo's notes about the archive are passed over.
    if (line.size() < 10 + kNameSize + 2 || line[line.size() - kNameSize - 1] != ' ') continue;
    const std::string member(line.substr(line.size() - kNameSize));
    if (!same_ignoring_case(member.c_str(), "FILE_ID.DIZ") || std::string_view("-lbcdps").find(line[0]) == std::string_view::npos)
      continue;
    members.push_back({member, line[0] == '-'});
  }
  return members;
}

}  // namespace

Result read_zip(const char *name, const InputFile &archive, const Options &options) {
  const char *program = format[0].words[0];
  const Handover handover = handed_over(archive, name);
  ExtractorMessages messages(name, handover);
  const Result tested = options.tests_whole_archive() ? test_zip_archive(archive, handover, name, messages) : Result::kOk;
  // The members first: a symbolic link named FILE_ID.DIZ is no description,
  // so when one is among them only the plain ones are asked for, by their
  // exact names (letters, '_' and '.': no pattern). The central directory
  // says so without a run of unzip when it reads plainly; unzip's own
  // listing decides otherwise.
  std::vector<ListedMember> members;
  if (const std::optional<std::vector<std::string>> plain = plain_descriptions(archive.read.get()))
    for (const std::string &member : *plain) members.push_back({member, true});
  else
    members = listed_members(handover, name, messages);
  Command description = command_of(format[0], judge_description);
  const bool links = std::any_of(members.begin(), members.end(), [](const ListedMember &m) { return !m.plain; });
  Result shown = Result::kNoDescription;
  std::uint64_t bytes = 0;
  if (links) {
    // Only the plain ones whose exact name no link has: unzip gives every
    // member of a name asked for.
    description.args = {"-p", kHandedOver};
    for (const ListedMember &member : members)
      if (member.plain && std::none_of(members.begin(), members.end(), [&](const ListedMember &other) {
            return !other.plain && other.name == member.name;
          }))
        description.args.push_back(member.name);
    if (description.args.size() == 2 && std::any_of(members.begin(), members.end(),
                                                     [](const ListedMember &m) { return m.plain; }))
      report_shadowed(name);
  }
  if (!links || description.args.size() > 2)
    shown = run_command(description, handover, name, Output::kDescription, messages, nullptr, &bytes);
  // Found, even when it is empty and nothing was shown of it, or when unzip
  // printed it and then found the archive damaged.
  if ((shown == Result::kOk || bytes > 0) && options.json_report) {
    MessageSink &sink = message_sink();
    sink.description({});
    for (const ListedMember &member : members)
      if (member.plain && (!links || std::find(description.args.begin() + 2, description.args.end(), member.name) !=
                                         description.args.end()))
        sink.description_member(member.name);
  }
  messages.finish(program);
  if (!is_failure(tested)) return shown;
  return is_failure(shown) ? worse(tested, shown) : tested;
}
