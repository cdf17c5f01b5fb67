#include "cli/cli.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <getopt.h>
#include <strings.h>
#include <unistd.h>

#include "cli/jobs.h"
#include "cli/progress.h"
#include "dms/driver.h"
#include "formats/table.h"
#include "io/fd.h"
#include "io/open.h"
#include "extractors/runner.h"
#include "runtime/bounds.h"
#include "runtime/config.h"
#include "runtime/json_report.h"
#include "runtime/report.h"
#include "runtime/settings.h"
#include "runtime/signals.h"
#include "runtime/text.h"

namespace {

// Fills each of the descriptors 0, 1 and 2 that is closed. Otherwise an
// archive opened later would take the free number and become standard input
// or output, and under -a the dialogue would be written into it. /dev/null is
// opened the wrong way round (write-only for input, read-only for output), so
// using the stream still fails with EBADF as on a closed descriptor. Returns
// false when /dev/null cannot be opened.
bool keep_standard_fds_taken() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number is fd itself, since those below it are open.
    if (open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY) != fd) return false;
  }
  return true;
}

// Prints the usage text on out, with the invocation name argv[0].
void print_usage(std::FILE *out, char **argv) {
  const char *self = argv[0] != nullptr ? argv[0] : "dizscan";
  std::fprintf(out, "This program scans *.dms (and various other formats) for a file description\r\n");
  std::fprintf(out, "in the form of FILE_ID.DIZ.\r\n");
  std::fprintf(out, "Usage:\r\n");
  std::fprintf(out, "\t%s [-sar] file [file...]\r\n", self);
  std::fprintf(out, "\t-s : Seperate desc output (stdout) and prgmessages (stderr)\r\n");
  std::fprintf(out, "\t-a : Ask for description if none is found (*.dms only)\r\n");
  std::fprintf(out, "\t-r : Remove banners, track banners and tail banners\r\n\r\n");
  std::fprintf(out, "\t-t : Test only (DMS files only) 0 for ok\r\n");
  std::fprintf(out, "This is V" DIZSCAN_VERSION ". If you have any problems please email me at\r\n");
  std::fprintf(out, "%s. Use this on your own risk.\r\n\r\n", DIZSCAN_CONTACT);
}

// The most of the list of suffixes that --help puts on one line.
constexpr std::size_t kSuffixLine = 56;

// The lines that --help adds to the usage text: the names read, and one for
// each long option.
void print_long_options(std::FILE *out) {
  // The suffixes, in any case, wrapped to lines that fit a terminal.
  const std::string suffixes = suffix_list() + ", in any case";
  std::string_view rest = suffixes;
  const char *lead = "\tFiles read: ";
  while (!rest.empty()) {
    std::size_t cut = rest.size();
    if (cut > kSuffixLine) cut = rest.rfind(' ', kSuffixLine);
    std::fprintf(out, "%s%.*s\r\n", lead, static_cast<int>(cut), rest.data());
    rest.remove_prefix(std::min(rest.size(), cut + 1));
    lead = "\t            ";
  }
  std::fprintf(out, "\t--json : Report each file as one line of JSON on stdout, messages on stderr\r\n");
  std::fprintf(out, "\t--charset=NAME : Convert descriptions from NAME to UTF-8 (auto: each format's own)\r\n");
  std::fprintf(out, "\t--jobs=N : Handle N files at once in worker processes (0: one for each CPU)\r\n");
  std::fprintf(out, "\t--help : Show this text and exit\r\n");
  std::fprintf(out, "\t--version : Show the version and exit\r\n");
}

// Ends the process after --help or --version: what was asked for went to
// standard output, so the status is 0 unless it could not be written.
[[noreturn]] void exit_after_asked_for_output() { std::exit(flush_stdout() ? 0 : 1); }

// Codes getopt_long gives the long options, beyond every option character.
enum : int { kHelpOption = 0x100, kVersionOption, kJsonOption, kCharsetOption, kJobsOption };

// The GNU long options. getopt_long takes any unique abbreviation of them;
// it reads "-version" (one hyphen) as the group of short options it is.
constexpr option kLongOptions[] = {
    {"help", no_argument, nullptr, kHelpOption},
    {"version", no_argument, nullptr, kVersionOption},
    {"json", no_argument, nullptr, kJsonOption},
    {"charset", required_argument, nullptr, kCharsetOption},
    {"jobs", required_argument, nullptr, kJobsOption},
    {nullptr, 0, nullptr, 0},
};

// The first bytes of the file at name, up to kHeadSize, read quietly; none
// when it cannot be read.
std::string head_of(const char *name) {
  const Fd file = open_to_peek(name);
  if (!file.valid()) return {};
  std::string head(kHeadSize, '\0');
  const ssize_t got = read_full(file.get(), head.data(), head.size());
  head.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return head;
}

// Handles one name that the command line gave: the existence test, then the
// dispatch; exists tells which, and read_as the format it was read as.
Result handle(const char *name, const Options &options, bool &exists, const Format *&read_as) {
  start_name_clock();
  read_as = format_of(name);
  exists = access(name, F_OK) == 0;
  if (!exists) {
    msg("Sorry, no such file `%s'.\r\n", name);
    return Result::kUnreadable;
  }
  return do_file(name, options, read_as);
}

}  // namespace

void usage(char **argv) {
  print_usage(text, argv);
  std::exit(1);
}

Result do_file(const char *name, const Options &options, const Format *&read_as) {
  // A name that no row of the format table takes is read by the row whose
  // format its first bytes carry, as a self-extractor's or a renamed
  // upload's; one that carries none is passed over silently.
  const Format *named = format_of(name);
  read_as = named != nullptr ? named : format_of_content(head_of(name));
  if (read_as == nullptr) return Result::kUnsupported;
  // Under --charset the description reaches standard output in UTF-8,
  // from the charset named or the row's own.
  const char *charset = options.shown_charset(read_as->charset);
  MessageSink &sink = message_sink();
  if (charset != nullptr) sink.shown_in(charset);
  DescriptionInUtf8 shown(sink.converts_descriptions() ? charset : nullptr);
  Result result = read_as->reader == Reader::kDms ? dms_file(name, options) : list_file(name, *read_as, options);
  if (!shown.finish() && !is_failure(result)) result = Result::kFailed;
  // Found to be no archive of its name's kind: what it looks like instead.
  if (named != nullptr && result == Result::kDamaged)
    if (const Format *other = format_it_looks_like(head_of(name), *named))
      err_msg("%s looks like %s, not %s as its name says.\n", name, other->kind, named->kind);
  return result;
}

Result do_file(const char *name, const Options &options) {
  const Format *read_as;
  return do_file(name, options, read_as);
}

NameDone handle_name(const char *name, const Options &options, MessageSink &out) {
  NameDone done;
  const Format *read_as = nullptr;
  if (!options.json_report) {
    const SinkScope scope(out);
    done.result = handle(name, options, done.exists, read_as);
    return done;
  }
  // Under --json every name's object is written once it is done. Nothing
  // else is written on standard output.
  JsonSink sink(options.desc_charset, out);
  {
    const SinkScope scope(sink);
    done.result = handle(name, options, done.exists, read_as);
  }
  const std::string line = sink.line(name, read_as != nullptr ? read_as->name : nullptr,
                                     read_as != nullptr ? read_as->charset : nullptr, done.result);
  const SinkScope scope(out);
  done.written = out.report_line(line);
  return done;
}

bool test_answers_for(const char *name, const Options &options) {
  const Format *row = format_of(name);
  return options.test_only && !options.json_report && row != nullptr && row->reader == Reader::kDms;
}

namespace {

// What the command line says: the options and the file names.
struct CommandLine {
  Options options;
  std::vector<const char *> names;
  const char *jobs = nullptr;  // the value of --jobs, checked once every option is read
};

// Reads the options, in the order given, and gives the file names in
// theirs. -s and --json point text at standard error as they are read.
// -h, --help and --version end the process here, and so does the usage
// text of a run without names.
CommandLine read_options(int argc, char **argv) {
  // The leading '-' makes getopt_long return each file name in place as
  // code 1, so options after names count and the names keep their order
  // whatever POSIXLY_CORRECT says; "--" still ends the options.
  CommandLine line;
  Options &options = line.options;
  std::vector<const char *> &names = line.names;
  names.reserve(static_cast<std::size_t>(argc > 0 ? argc : 0));
  int c;
  while ((c = getopt_long(argc, argv, "-hsart", kLongOptions, nullptr)) != -1) {
    switch (c) {
      case 1:
        names.push_back(optarg);
        break;
      case kHelpOption:
        // Asked for, unlike the usage text of -h or of a run without names;
        // it names the formats read and the long options too.
        print_usage(stdout, argv);
        print_long_options(stdout);
        exit_after_asked_for_output();
      case kVersionOption:
        std::printf("dizscan " DIZSCAN_VERSION "\n");
        exit_after_asked_for_output();
      case 'h':
        usage(argv);
      case 's':
        text = stderr;
        break;
      case 'a':
        options.ask_for_desc = true;
        break;
      case 'r':
        options.strip_banners = true;
        break;
      case 't':
        options.test_only = true;
        break;
      case kJsonOption:
        // Standard output carries the report alone from here on.
        options.json_report = true;
        text = stderr;
        break;
      case kCharsetOption:
        // "auto" is each format's own charset, as without a name.
        options.desc_in_utf8 = true;
        options.desc_charset = strcasecmp(optarg, "auto") == 0 ? nullptr : optarg;
        break;
      case kJobsOption:
        line.jobs = optarg;
        break;
      default:
        // getopt_long has printed its own diagnostic (an unknown option, or
        // a long option given an argument); parsing goes on.
        break;
    }
  }
  for (int i = optind; i < argc; ++i) names.push_back(argv[i]);
  if (names.empty()) usage(argv);
  return line;
}

// Whether desc_charset, the charset that --charset named (null for none),
// can be read; false after saying why not.
bool charset_readable(const char *desc_charset) {
  if (desc_charset == nullptr) return true;
  if (!builtin_charset(desc_charset) && !iconv_modules_loadable()) {
    err_msg("--charset=%s needs the C library's iconv modules, which this static dizscan cannot load; "
            "it reads ISO-8859-1 and CP437 alone.\n",
            desc_charset);
    return false;
  }
  std::string unused;
  if (!decode_charset("", desc_charset, unused)) {
    err_msg("Unknown character set %s for --charset.\n", desc_charset);
    return false;
  }
  return true;
}

// The run in this process: every name handled in turn, its output going
// through the sink of progress. Returns the exit status.
int handle_names(const std::vector<const char *> &names, const Options &options, Progress &progress) {
  int status = 0;
  for (const char *name : names) {
    const NameDone done = handle_name(name, options, progress.sink());
    progress.name_done(is_failure(done.result));
    if (!done.written) return 1;
    // Test mode answers for the first DMS archive that exists, and ends
    // right after it.
    if (test_answers_for(name, options) && done.exists) return is_failure(done.result) ? 1 : 0;
    if (is_failure(done.result)) status = 1;
  }
  progress.finish();
  if (!options.json_report && !flush_stdout()) status = 1;
  return status;
}

}  // namespace

int cli_main(int argc, char **argv) {
  text = stdout;
  ignore_file_size_signal();
  keep_handlers_once_set();
  if (!keep_standard_fds_taken()) {
    sys_error("Failed to open /dev/null");
    return 1;
  }
  CommandLine line = read_options(argc, argv);
  Options &options = line.options;
  if (!charset_readable(options.desc_charset)) return 1;
  if (line.jobs != nullptr && !read_jobs(line.jobs, options.jobs)) {
    err_msg("--jobs takes a number from 0 (one for each CPU) to %zu, not `%s'.\n", kMaxWorkers, line.jobs);
    return 1;
  }
  // Nobody answers a dialogue that a report is read from, nor those of
  // several names at once.
  if (options.ask_for_desc && (options.json_report || options.jobs > 1)) {
    err_msg("-a asks for a description at the terminal and cannot be used with %s.\n",
            options.json_report ? "--json" : "--jobs");
    print_usage(stderr, argv);
    return 1;
  }
  Progress progress(line.names.size(), options);
  if (options.jobs > 1 && line.names.size() > 1)
    if (const std::optional<int> status = run_jobs(line.names, options, progress)) return *status;
  return handle_names(line.names, options, progress);
}
