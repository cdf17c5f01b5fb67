// What the command line asks of a run. The option parser (cli/) fills one
// Options value before the first name is handled, and that value is handed
// down, by const reference and unchanged, to whatever depends on it: the
// dispatch, the DMS driver and its display, the extractors' runner. Code
// below the command line decides from it alone: none keeps a mode of its
// own or asks the message sink which one it is in.
#pragma once

struct Options {
  // -a: ask for a description when a DMS archive has none.
  bool ask_for_desc = false;
  // -r: rewrite DMS archives without their banner records.
  bool strip_banners = false;
  // -t: test only; the first DMS archive's verdict is the exit status.
  bool test_only = false;
  // --json: one JSON object per name on standard output, messages on
  // standard error. The description goes into the report instead of to
  // standard output and file_id.diz, and under -t every name is tested
  // whole.
  bool json_report = false;
  // --charset=NAME: the character set descriptions are read in, for the
  // report and for standard output; null for the default of each format,
  // also under --charset=auto. It points into the command line's
  // arguments, which outlive the run.
  const char *desc_charset = nullptr;
  // --charset, with a name or auto: a description shown on standard output
  // is converted into UTF-8. Without it, it is shown as its bytes.
  bool desc_in_utf8 = false;
  // --jobs=N: how many names are handled at once, each by one of N worker
  // processes (cli/jobs.h); 1 handles them one after the other in this
  // process.
  unsigned jobs = 1;

  // The report's test (--json -t): every member of an archive is decoded
  // and checked, not only its description.
  bool tests_whole_archive() const { return json_report && test_only; }

  // The character set that a description shown on standard output is
  // converted from into UTF-8, for a format whose own is format_charset;
  // null when it is shown as its bytes (no --charset, or --json, under
  // which standard output carries the report alone).
  const char *shown_charset(const char *format_charset) const {
    if (!desc_in_utf8 || json_report) return nullptr;
    return desc_charset != nullptr ? desc_charset : format_charset;
  }
};
