#include "cli/jobs.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli/cli.h"
#include "dms/display.h"
#include "formats/table.h"
#include "io/fd.h"
#include "io/lock.h"
#include "runtime/json_report.h"
#include "runtime/report.h"
#include "runtime/signals.h"

namespace {

// What a worker sends of a name: the calls its handling made on the message
// sink, in order, each as a frame: the kind, the channel, the payload's
// length in 8 bytes (host order: both ends are one program on one machine)
// and the payload.
enum class Kind : std::uint8_t {
  kPut,              // MessageSink::put(channel, payload)
  kFlush,            // MessageSink::flush(channel)
  kDescription,      // MessageSink::description(payload)
  kSaveDescription,  // MessageSink::save_description(payload, ...)
  kFlushOutput,      // MessageSink::flush_output()
  kReportLine,       // MessageSink::report_line(payload)
  kShownIn,          // MessageSink::shown_in(payload): standard output shows descriptions in UTF-8 from it
  kDone,             // the name is done: its result and whether it exists, a byte each
  kDied,             // the parent's own: the worker ended first; its wait status (int), or -1 for none left
};

constexpr std::size_t kFrameHead = 2 + sizeof(std::uint64_t);

// A worker sends what it holds once it holds this much, and whenever the
// name's handling flushes a stream: when a run in one process would have
// written it out.
constexpr std::size_t kSendAt = 64 * 1024;

// The most that the parent keeps of the names that must wait for an earlier
// one to be written; past it no more names are handed out until that one
// is done.
constexpr std::size_t kHeldBound = 64u << 20;

std::string frame(Kind kind, Channel channel, std::string_view payload) {
  std::string out(kFrameHead, '\0');
  out[0] = static_cast<char>(kind);
  out[1] = static_cast<char>(channel);
  const std::uint64_t length = payload.size();
  std::memcpy(out.data() + 2, &length, sizeof length);
  out.append(payload);
  return out;
}

// Takes the first frame off bytes, if it holds a whole one.
bool next_frame(std::string_view &bytes, Kind &kind, Channel &channel, std::string_view &payload) {
  if (bytes.size() < kFrameHead) return false;
  std::uint64_t length;
  std::memcpy(&length, bytes.data() + 2, sizeof length);
  if (bytes.size() - kFrameHead < length) return false;
  kind = static_cast<Kind>(bytes[0]);
  channel = static_cast<Channel>(bytes[1]);
  payload = bytes.substr(kFrameHead, static_cast<std::size_t>(length));
  bytes.remove_prefix(kFrameHead + static_cast<std::size_t>(length));
  return true;
}

// The sink of a worker: keeps every call of a name's handling as a frame
// and sends the frames to the parent, which makes the same calls on its own
// sink when the name's turn comes. What would be written succeeds here; a
// failure to write it is the parent's to report.
class CaptureSink final : public MessageSink {
 public:
  // fd: the pipe to the parent. Holds room for what it sends at once, so
  // that keeping a frame never allocates.
  explicit CaptureSink(int fd) : fd_(fd) { held_.reserve(kSendAt); }

  void put(Channel channel, std::string_view bytes) override { add(Kind::kPut, channel, bytes); }
  void flush(Channel channel) override {
    add(Kind::kFlush, channel, {});
    send();
  }
  bool description(std::string_view bytes) override {
    add(Kind::kDescription, Channel::kOutput, bytes);
    send();
    return true;
  }
  bool save_description(std::string_view bytes, bool (*)(std::string_view)) override {
    add(Kind::kSaveDescription, Channel::kOutput, bytes);
    send();
    return true;
  }
  bool flush_output() override {
    add(Kind::kFlushOutput, Channel::kOutput, {});
    send();
    return true;
  }
  bool report_line(std::string_view line) override {
    add(Kind::kReportLine, Channel::kOutput, line);
    return true;
  }
  // The description's bytes are sent as they are; the parent converts them
  // as it writes them, in the order they come.
  bool converts_descriptions() const override { return false; }
  void shown_in(const char *charset) override { add(Kind::kShownIn, Channel::kOutput, charset); }

  // The name is done: sends what is held and the frame that says so. False
  // when the parent could not be reached.
  bool done(const NameDone &done) {
    const char outcome[] = {static_cast<char>(done.result), static_cast<char>(done.exists)};
    add(Kind::kDone, Channel::kOutput, std::string_view(outcome, sizeof outcome));
    send();
    return ok_;
  }

 private:
  void add(Kind kind, Channel channel, std::string_view bytes) {
    char head[kFrameHead];
    head[0] = static_cast<char>(kind);
    head[1] = static_cast<char>(channel);
    const std::uint64_t length = bytes.size();
    std::memcpy(head + 2, &length, sizeof length);
    if (held_.size() + kFrameHead + bytes.size() > kSendAt) send();
    if (kFrameHead + bytes.size() > kSendAt) {
      // Too long to hold: straight to the pipe.
      write_out(std::string_view(head, sizeof head));
      write_out(bytes);
      return;
    }
    held_.append(head, sizeof head);
    held_.append(bytes);
  }

  void send() {
    write_out(held_);
    held_.clear();
  }

  void write_out(std::string_view bytes) {
    if (ok_ && !bytes.empty() && write_full(fd_, bytes.data(), bytes.size()) != bytes.size()) ok_ = false;
  }

  int fd_;
  std::string held_;
  bool ok_ = true;
};

// The signal a worker gets when its parent ends: SIGTERM, which its cleanup
// handler acts on, unless the run was started with SIGTERM ignored; then
// SIGKILL, and the next run on an archive finishes or undoes what it left.
int death_signal() {
  struct sigaction action {};
  sigaction(SIGTERM, nullptr, &action);
  return action.sa_handler == SIG_IGN ? SIGKILL : SIGTERM;
}

// One worker process, as the parent sees it.
struct Worker {
  pid_t pid = 0;  // 0: none in this slot
  Fd commands;    // the parent's end of the socket that names' indexes go out on
  Fd results;     // the end of the pipe that its frames come in on
  std::string input;     // what came in and is not yet read as frames
  std::size_t used = 0;  // the bytes of input read as frames
  std::optional<std::size_t> name;  // the name it handles now
};

// One name's handling, as the parent follows it.
struct Handling {
  std::string frames;  // what came in of it before its turn to be written
  bool done = false;
  NameDone outcome;
  bool failed_writing = false;  // writing its output to standard output failed here
  bool unwritten = false;       // its report's line could not be written
  // Under --charset, what converts its description on standard output, from
  // the charset its worker chose to the end of the name.
  std::unique_ptr<DescriptionInUtf8> shown;
};

class Pool {
 public:
  Pool(const std::vector<const char *> &names, const Options &options, Progress &progress)
      : names_(names), options_(options), progress_(progress), handlings_(names.size()),
        workers_(std::min<std::size_t>({options.jobs, names.size(), kMaxWorkers})) {
    gate_ = next_gate(0);
  }
  ~Pool() { end_workers(); }
  Pool(const Pool &) = delete;
  Pool &operator=(const Pool &) = delete;

  std::optional<int> run();

 private:
  bool start(std::size_t slot);
  [[noreturn]] void serve(int commands, int results);
  void hand_out();
  void receive(std::size_t slot);
  void take(Worker &worker, Kind kind, Channel channel, std::string_view payload, std::string_view whole);
  void done(std::size_t name, const NameDone &outcome);
  void ended(std::size_t slot);
  void fail_rest();
  void replay(std::size_t name, Kind kind, Channel channel, std::string_view payload);
  void report_end(std::size_t name, int status);
  std::optional<int> write_ready();
  void end_workers();
  bool any_worker() const;
  std::size_t next_gate(std::size_t from) const;

  const std::vector<const char *> &names_;
  const Options &options_;
  Progress &progress_;
  std::vector<Handling> handlings_;
  std::vector<Worker> workers_;
  std::size_t next_ = 0;      // the next name to hand out
  std::size_t head_ = 0;      // the next name to write
  std::size_t gate_;          // under -t, the last name that may be handed out for now
  std::size_t held_ = 0;      // the bytes of Handling::frames kept
  std::size_t restarts_ = 0;  // the workers started in place of one that ended
  int status_ = 0;
};

bool Pool::start(std::size_t slot) {
  int commands[2], results[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, commands) != 0) return false;
  Fd parent_commands(commands[0]), worker_commands(commands[1]);
  if (pipe2(results, O_CLOEXEC) != 0) return false;
  Fd parent_results(results[0]), worker_results(results[1]);
  const pid_t parent = getpid();
  pid_t pid;
  {
    // Every signal waits until the worker is named for the parent's cleanup,
    // and in the worker until none of its parent's workers is named.
    const SignalHold hold;
    pid = fork();
    if (pid == 0) {
      forget_workers();
      progress_line_drawn(false);
      // It dies with the parent, and goes at once when the parent went
      // before this was set.
      prctl(PR_SET_PDEATHSIG, death_signal());
      if (getppid() != parent) _exit(0);
    } else if (pid > 0) {
      stop_worker_on_signal(slot, pid);
    }
  }
  if (pid < 0) return false;
  if (pid == 0) {
    // The parent's ends of every worker's channels are not the worker's, and
    // what the parent's streams held is the parent's to write.
    parent_commands.close();
    parent_results.close();
    for (Worker &other : workers_) {
      other.commands.close();
      other.results.close();
    }
    __fpurge(stdout);
    __fpurge(stderr);
    serve(worker_commands.get(), worker_results.get());
  }
  Worker &worker = workers_[slot];
  worker.pid = pid;
  worker.commands = std::move(parent_commands);
  worker.results = std::move(parent_results);
  worker.input.clear();
  worker.used = 0;
  worker.name.reset();
  return true;
}

void Pool::serve(int commands, int results) {
  try {
    CaptureSink capture(results);
    for (;;) {
      std::uint32_t index;
      const ssize_t got = read_full(commands, &index, sizeof index);
      if (got == 0) _exit(0);
      if (got != sizeof index || index >= names_.size()) _exit(1);
      if (!capture.done(handle_name(names_[index], options_, capture))) _exit(1);
    }
  } catch (const std::bad_alloc &) {
    // The parent fails the name with a message.
    _exit(1);
  }
}

std::size_t Pool::next_gate(std::size_t from) const {
  while (from < names_.size() && !test_answers_for(names_[from], options_)) ++from;
  return from;
}

bool Pool::any_worker() const {
  return std::any_of(workers_.begin(), workers_.end(), [](const Worker &w) { return w.pid != 0; });
}

void Pool::hand_out() {
  for (Worker &worker : workers_) {
    // Under -t no name after the one the run may answer for is handled
    // before that one is known to be missing: the run may end there.
    if (next_ >= names_.size() || next_ > gate_ || held_ >= kHeldBound) return;
    if (worker.pid == 0 || worker.name || !worker.commands.valid()) continue;
    const auto index = static_cast<std::uint32_t>(next_);
    const ssize_t sent =
        retry_on_eintr([&] { return send(worker.commands.get(), &index, sizeof index, MSG_NOSIGNAL); });
    if (sent != static_cast<ssize_t>(sizeof index)) {
      // A worker that cannot be reached is ended; its end comes in as the
      // end of its frames.
      kill(worker.pid, SIGKILL);
      worker.commands.close();
      continue;
    }
    worker.name = next_++;
  }
}

void Pool::receive(std::size_t slot) {
  Worker &worker = workers_[slot];
  char buf[64 * 1024];
  const ssize_t got = retry_on_eintr([&] { return read(worker.results.get(), buf, sizeof buf); });
  if (got <= 0) {
    ended(slot);
    return;
  }
  worker.input.append(buf, static_cast<std::size_t>(got));
  std::string_view rest(worker.input);
  rest.remove_prefix(worker.used);
  Kind kind;
  Channel channel;
  std::string_view payload;
  for (std::string_view before = rest; next_frame(rest, kind, channel, payload); before = rest)
    take(worker, kind, channel, payload, before.substr(0, before.size() - rest.size()));
  worker.used = worker.input.size() - rest.size();
  if (worker.used == worker.input.size() || worker.used >= kSendAt) {
    worker.input.erase(0, worker.used);
    worker.used = 0;
  }
}

void Pool::take(Worker &worker, Kind kind, Channel channel, std::string_view payload, std::string_view whole) {
  if (!worker.name) return;
  const std::size_t name = *worker.name;
  if (kind == Kind::kDone) {
    worker.name.reset();
    NameDone outcome;
    outcome.result = payload.size() == 2 ? static_cast<Result>(payload[0]) : Result::kFailed;
    outcome.exists = payload.size() == 2 && payload[1] != 0;
    done(name, outcome);
  } else if (name == head_) {
    replay(name, kind, channel, payload);
  } else {
    handlings_[name].frames.append(whole);
    held_ += whole.size();
  }
}

void Pool::done(std::size_t name, const NameDone &outcome) {
  Handling &handling = handlings_[name];
  handling.done = true;
  handling.outcome = outcome;
  progress_.name_done(is_failure(outcome.result));
  if (name == gate_ && !outcome.exists) gate_ = next_gate(name + 1);
}

void Pool::ended(std::size_t slot) {
  Worker &worker = workers_[slot];
  worker.commands.close();
  worker.results.close();
  stop_worker_on_signal(slot, 0);
  int status = 0;
  if (retry_on_eintr([&] { return waitpid(worker.pid, &status, 0); }) < 0) status = 0;
  worker.pid = 0;
  worker.input.clear();
  worker.used = 0;
  if (worker.name) {
    // The name it had fails, saying why, after what it said of the name.
    const std::size_t name = *worker.name;
    worker.name.reset();
    const std::string died(reinterpret_cast<const char *>(&status), sizeof status);
    if (name == head_) {
      replay(name, Kind::kDied, Channel::kError, died);
    } else {
      const std::string whole = frame(Kind::kDied, Channel::kError, died);
      handlings_[name].frames.append(whole);
      held_ += whole.size();
    }
    done(name, {Result::kFailed, true, true});
  }
  // Another takes its place while names are left, as often as there are
  // names at most.
  if (next_ < names_.size() && restarts_ < names_.size()) {
    ++restarts_;
    start(slot);
  }
}

void Pool::fail_rest() {
  const int none = -1;
  const std::string died(reinterpret_cast<const char *>(&none), sizeof none);
  for (; next_ < names_.size(); ++next_) {
    const std::string whole = frame(Kind::kDied, Channel::kError, died);
    handlings_[next_].frames.append(whole);
    held_ += whole.size();
    done(next_, {Result::kFailed, true, true});
  }
}

void Pool::replay(std::size_t name, Kind kind, Channel channel, std::string_view payload) {
  MessageSink &out = progress_.sink();
  Handling &handling = handlings_[name];
  // Once writing to standard output failed, the name writes there no more,
  // as its handling in one process would have stopped there.
  switch (kind) {
    case Kind::kPut: out.put(channel, payload); break;
    case Kind::kFlush: out.flush(channel); break;
    case Kind::kDescription:
      if (!handling.failed_writing && !out.description(payload)) handling.failed_writing = true;
      break;
    case Kind::kSaveDescription:
      if (!handling.failed_writing && !out.save_description(payload, save_description_file))
        handling.failed_writing = true;
      break;
    case Kind::kFlushOutput:
      if (!handling.failed_writing && !out.flush_output()) handling.failed_writing = true;
      break;
    case Kind::kReportLine:
      if (!out.report_line(payload)) handling.unwritten = true;
      break;
    case Kind::kShownIn:
      handling.shown = std::make_unique<DescriptionInUtf8>(std::string(payload).c_str());
      break;
    case Kind::kDied: {
      int status = -1;
      if (payload.size() == sizeof status) std::memcpy(&status, payload.data(), sizeof status);
      report_end(name, status);
      break;
    }
    case Kind::kDone: break;
  }
}

void Pool::report_end(std::size_t name, int status) {
  const char *path = names_[name];
  const auto say = [&] {
    if (status < 0) err_msg("%s: no worker process was left to handle it.\n", path);
    else if (WIFSIGNALED(status))
      err_msg("%s: its worker process was killed by signal %d before it was done.\n", path, WTERMSIG(status));
    else err_msg("%s: its worker process ended with status %d before it was done.\n", path, WEXITSTATUS(status));
  };
  if (!options_.json_report) {
    say();
    return;
  }
  // The report has an object for every name: this one says no more than
  // that it failed, and why.
  MessageSink &out = progress_.sink();
  JsonSink sink(options_.desc_charset, out);
  {
    const SinkScope scope(sink);
    say();
  }
  const Format *row = format_of(path);
  const std::string line =
      sink.line(path, row != nullptr ? row->name : nullptr, row != nullptr ? row->charset : nullptr, Result::kFailed);
  if (!out.report_line(line)) handlings_[name].unwritten = true;
}

std::optional<int> Pool::write_ready() {
  while (head_ < names_.size()) {
    Handling &handling = handlings_[head_];
    if (!handling.frames.empty()) {
      const std::string frames = std::move(handling.frames);
      handling.frames = std::string();
      held_ -= frames.size();
      std::string_view rest(frames);
      Kind kind;
      Channel channel;
      std::string_view payload;
      while (next_frame(rest, kind, channel, payload)) replay(head_, kind, channel, payload);
    }
    if (!handling.done) return std::nullopt;
    // What the description left unfinished, and the converter gone before
    // the next name's.
    if (handling.shown != nullptr && !handling.failed_writing && !handling.shown->finish())
      handling.failed_writing = true;
    handling.shown.reset();
    const bool failed = is_failure(handling.outcome.result) || handling.failed_writing;
    if (handling.unwritten) return 1;
    // Test mode answers for the first DMS archive that exists, and ends
    // right after it.
    if (test_answers_for(names_[head_], options_) && handling.outcome.exists) return failed ? 1 : 0;
    if (failed) status_ = 1;
    ++head_;
  }
  return std::nullopt;
}

void Pool::end_workers() {
  // An idle worker ends at the end of its names; one that is busy still
  // (the run ended early) is stopped as a signal would stop it, and cleans
  // up after itself.
  for (Worker &worker : workers_) {
    if (worker.pid == 0) continue;
    worker.commands.close();
    if (worker.name) {
      kill(worker.pid, SIGTERM);
      kill(worker.pid, SIGCONT);
    }
  }
  for (std::size_t slot = 0; slot < workers_.size(); ++slot) {
    Worker &worker = workers_[slot];
    if (worker.pid == 0) continue;
    worker.results.close();
    stop_worker_on_signal(slot, 0);
    int status;
    retry_on_eintr([&] { return waitpid(worker.pid, &status, 0); });
    worker.pid = 0;
  }
}

std::optional<int> Pool::run() {
  // The bound on the run's lock waits holds for all workers together; where
  // the memory for that cannot be had, each counts its own.
  share_lock_waits();
  for (std::size_t slot = 0; slot < workers_.size(); ++slot) {
    if (start(slot)) continue;
    if (slot > 0) break;
    sys_error("Failed to start a worker process");
    return std::nullopt;
  }
  const SinkScope scope(progress_.sink());
  hand_out();
  std::vector<pollfd> polled;
  std::vector<std::size_t> slots;
  while (head_ < names_.size()) {
    if (!any_worker()) fail_rest();
    polled.clear();
    slots.clear();
    for (std::size_t slot = 0; slot < workers_.size(); ++slot) {
      if (workers_[slot].pid == 0) continue;
      polled.push_back({workers_[slot].results.get(), POLLIN, 0});
      slots.push_back(slot);
    }
    if (!polled.empty()) {
      const int ready = poll(polled.data(), polled.size(), progress_.enabled() ? 100 : -1);
      if (ready < 0 && errno != EINTR) {
        sys_error("Failed to wait for the worker processes");
        return 1;
      }
      for (std::size_t i = 0; ready > 0 && i < polled.size(); ++i)
        if (polled[i].revents != 0) receive(slots[i]);
    }
    if (const std::optional<int> status = write_ready()) return status;
    hand_out();
    progress_.tick();
  }
  end_workers();
  progress_.finish();
  if (!options_.json_report && !flush_stdout()) status_ = 1;
  return status_;
}

}  // namespace

bool read_jobs(const char *value, unsigned &jobs) {
  if (*value == '\0') return false;
  std::size_t count = 0;
  for (const char *at = value; *at != '\0'; ++at) {
    if (*at < '0' || *at > '9') return false;
    count = count * 10 + static_cast<std::size_t>(*at - '0');
    if (count > kMaxWorkers) return false;
  }
  if (count == 0) {
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    count = cpus < 1 ? 1 : std::min(static_cast<std::size_t>(cpus), kMaxWorkers);
  }
  jobs = static_cast<unsigned>(count);
  return true;
}

std::optional<int> run_jobs(const std::vector<const char *> &names, const Options &options, Progress &progress) {
  try {
    Pool pool(names, options, progress);
    return pool.run();
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    sys_error("Cannot keep the output of the names");
    return 1;
  }
}
