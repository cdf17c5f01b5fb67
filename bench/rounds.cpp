// Interleaved timing: runs a set of commands round after round, each command
// once per round, forward in even rounds and backward in odd ones, so that
// drift of the machine (other work, clock, caches) falls on every command
// alike. A ratio is taken within each round, from two runs made side by side,
// and summarised over the rounds.
//
//   bench_rounds ROUNDS WARMUP PLAN
//
// PLAN has one entry a line, its fields separated by tabs:
//
//   cmd    NAME  WORDS          run WORDS (split at spaces) as one process
//   each   NAME  LIST  WORDS    one process per line of the file LIST, one
//                               after the other, with {} in WORDS replaced by
//                               the line; the time is that of all of them
//   ratio  NAME  A  B           time of command A / time of command B
//
// Every command runs WARMUP times before the rounds (so its files are in the
// page cache), with standard input, output and error on /dev/null, found
// through PATH. Any run that ends other than with status 0 stops the
// measurement. Prints, times in seconds:
//
//   time   NAME  MEDIAN  Q1  Q3
//   ratio  NAME  MEDIAN  Q1  Q3
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

struct Command {
  std::string name;
  std::vector<std::vector<std::string>> runs;  // the argument vectors run in turn
  std::vector<double> times;                   // one per round
};

struct Ratio {
  std::string name;
  std::size_t a, b;  // indices of the commands
};

std::vector<std::string> split(const std::string &line, char sep) {
  std::vector<std::string> fields;
  std::stringstream in(line);
  std::string field;
  while (std::getline(in, field, sep))
    if (!field.empty() || sep == '\t') fields.push_back(field);
  return fields;
}

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Runs argv to its end with the standard streams on /dev/null; false, after
// saying why, unless it ended with status 0.
bool run_one(const std::vector<std::string> &words, const posix_spawn_file_actions_t &actions) {
  std::vector<char *> argv;
  for (const std::string &w : words) argv.push_back(const_cast<char *>(w.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  if (error != 0) {
    std::fprintf(stderr, "bench_rounds: %s: %s\n", argv[0], std::strerror(error));
    return false;
  }
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      std::perror("bench_rounds: waitpid");
      return false;
    }
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench_rounds: `%s ...` ended with status 0x%x\n", argv[0], static_cast<unsigned>(status));
    return false;
  }
  return true;
}

// Wall time of every run of the command, one after the other.
bool time_command(const Command &c, const posix_spawn_file_actions_t &actions, double &seconds) {
  const double start = now();
  for (const auto &words : c.runs)
    if (!run_one(words, actions)) return false;
  seconds = now() - start;
  return true;
}

// The q-quantile of sorted values, interpolated between neighbours.
double quantile(const std::vector<double> &sorted, double q) {
  const double at = q * static_cast<double>(sorted.size() - 1);
  const auto low = static_cast<std::size_t>(at);
  const std::size_t high = std::min(low + 1, sorted.size() - 1);
  return sorted[low] + (sorted[high] - sorted[low]) * (at - static_cast<double>(low));
}

void summary(const char *kind, const std::string &name, std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::printf("%s\t%s\t%.6g\t%.6g\t%.6g\n", kind, name.c_str(), quantile(values, 0.5), quantile(values, 0.25),
              quantile(values, 0.75));
}

bool parse(const char *path, std::vector<Command> &commands, std::vector<Ratio> &ratios) {
  std::ifstream plan(path);
  if (!plan) {
    std::fprintf(stderr, "bench_rounds: cannot read %s\n", path);
    return false;
  }
  std::map<std::string, std::size_t> index;  // the commands by name
  std::set<std::string> names;                // every name so far
  std::string line;
  while (std::getline(plan, line)) {
    if (line.empty()) continue;
    const std::vector<std::string> f = split(line, '\t');
    if (f.size() < 2 || !names.insert(f[1]).second) {
      std::fprintf(stderr, "bench_rounds: %s: no name, or one used before: %s\n", path, line.c_str());
      return false;
    }
    if (f[0] == "cmd" && f.size() == 3) {
      index[f[1]] = commands.size();
      commands.push_back({f[1], {split(f[2], ' ')}, {}});
    } else if (f[0] == "each" && f.size() == 4) {
      std::ifstream list(f[2]);
      Command c{f[1], {}, {}};
      for (std::string item; std::getline(list, item);) {
        std::vector<std::string> words = split(f[3], ' ');
        for (std::string &w : words)
          if (w == "{}") w = item;
        c.runs.push_back(std::move(words));
      }
      if (c.runs.empty()) {
        std::fprintf(stderr, "bench_rounds: %s names nothing to run\n", f[2].c_str());
        return false;
      }
      index[f[1]] = commands.size();
      commands.push_back(std::move(c));
    } else if (f[0] == "ratio" && f.size() == 4 && index.count(f[2]) && index.count(f[3])) {
      ratios.push_back({f[1], index[f[2]], index[f[3]]});
    } else {
      std::fprintf(stderr, "bench_rounds: %s: cannot use the line: %s\n", path, line.c_str());
      return false;
    }
  }
  return !commands.empty();
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s ROUNDS WARMUP PLAN\n", argv[0]);
    return 2;
  }
  const int rounds = std::atoi(argv[1]);
  const int warmup = std::atoi(argv[2]);
  std::vector<Command> commands;
  std::vector<Ratio> ratios;
  if (rounds < 1 || warmup < 0 || !parse(argv[3], commands, ratios)) return 2;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);

  double seconds;
  for (const Command &c : commands)
    for (int i = 0; i < warmup; ++i)
      if (!time_command(c, actions, seconds)) return 1;
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < commands.size(); ++k) {
      Command &c = commands[round % 2 == 0 ? k : commands.size() - 1 - k];
      if (!time_command(c, actions, seconds)) return 1;
      c.times.push_back(seconds);
    }
  }
  posix_spawn_file_actions_destroy(&actions);

  for (const Command &c : commands) summary("time", c.name, c.times);
  for (const Ratio &r : ratios) {
    std::vector<double> per_round;
    for (int round = 0; round < rounds; ++round)
      per_round.push_back(commands[r.a].times[static_cast<std::size_t>(round)] /
                          commands[r.b].times[static_cast<std::size_t>(round)]);
    summary("ratio", r.name, per_round);
  }
  return 0;
}
