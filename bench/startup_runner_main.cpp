// The measuring half of bench/startup, run as root: it sets the road up
// once (its display too), then starts the installer's UI process from the
// attached image as the road's user, in the road's environment for it, N
// times, each up to its first screen, where the tester library quits it as
// a user does; and the floor program as often, alternating, the same way.
//
//   startup_runner --install <Install> --floor <startup_floor>
//                  --tester <HTMLViewTester.dylib> --out <folder> [--runs N]
//
// <folder>/runs.jsonl gets one JSON line per run (times in ms from the
// fork, CPU in seconds, memory in KiB):
//   kind ("install" or "floor"), run, status, killed, exit_ms,
//   cpu_s and maxrss_kb (wait4 of the process: its own and its reaped
//   children's), own_cpu_s and children_cpu_s (its /proc record read as a
//   zombie), web: [{comm, cpu_s, peak_kb, exact}] for the WebKit processes it
//   started (exact: reaped here through wait4; else the last sample read
//   from /proc while they ran), events: {name: ms} from the tester's journal
//   or the floor's line (loaded, shown, committed, ...), t0_real_ns and
//   t0_mono_ns, and log: the UI process's log of that run (a file in
//   <folder>).
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "platform/fd_io.h"
#include "platform/settings.h"
#include "testing/road.h"
#include "testing/start_as_user.h"
#include "util/path_utils.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::Road;

constexpr int kTesterFolder = 18;
constexpr int kRunCapSeconds = 120;

int64_t Now(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

double Ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct ProcStat {
  bool ok = false;
  std::string comm;
  pid_t ppid = 0;
  long long utime = 0, stime = 0, cutime = 0, cstime = 0;  // clock ticks
};

// /proc/<pid>/stat; comm may hold spaces and parentheses, so the fields
// after it are counted from its last ')'.
ProcStat ReadStat(pid_t pid) {
  ProcStat out;
  std::string text = ReadText("/proc/" + std::to_string(pid) + "/stat");
  size_t open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return out;
  out.comm = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string word; rest >> word;) f.push_back(word);
  // f[0] is field 3 (state).
  if (f.size() < 15) return out;
  out.ppid = std::atoi(f[1].c_str());
  out.utime = std::atoll(f[11].c_str());
  out.stime = std::atoll(f[12].c_str());
  out.cutime = std::atoll(f[13].c_str());
  out.cstime = std::atoll(f[14].c_str());
  out.ok = true;
  return out;
}

long ReadHwmKb(pid_t pid) {
  std::istringstream in(ReadText("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Direct children of a process, from each of its threads.
std::vector<pid_t> Children(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream in(ReadText(task.path().string() + "/children"));
    for (pid_t child; in >> child;) out.push_back(child);
  }
  return out;
}

double TicksToSeconds(long long ticks) { return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)); }

double Seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }

// What one run leaves of the processes below the one we started.
struct Descendant {
  std::string comm;
  double cpu = 0;
  long peakKb = 0;
  bool exact = false;
};

struct Options {
  std::string install, floor, tester, out;
  int runs = 10;
};

class Runner {
 public:
  explicit Runner(Options options) : options_(std::move(options)) {}

  int Main() {
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return Fail("cannot become a subreaper");
    fs::create_directories(options_.out);
    Road::Options road;
    road.installProgram = options_.install;
    road.onStep = [](const std::string& step) { std::fprintf(stderr, "road: %s\n", step.c_str()); };
    road_ = std::make_unique<Road>(std::move(road));
    if (!road_->SetUp()) return Fail("road: " + road_->error());
    if (!LayDownTester()) return Fail("cannot lay the tester library down");
    if (!road_->StartDisplay()) return Fail("road: " + road_->error());

    std::ofstream out(options_.out + "/runs.jsonl", std::ios::trunc);
    for (int i = 1; i <= options_.runs; ++i) {
      for (const char* kind : {"install", "floor"}) {
        json run = std::string(kind) == "install" ? RunInstaller(i) : RunFloor(i);
        run["kind"] = kind;
        run["run"] = i;
        out << run.dump() << "\n";
        out.flush();
        std::fprintf(stderr, "%s %d: loaded %.0f ms, shown %.0f ms, status %d\n", kind, i,
                     run["events"].value("loaded", -1.0), run["events"].value("shown", -1.0), run.value("status", -1));
      }
    }
    road_->Stop();
    return 0;
  }

 private:
  int Fail(const std::string& what) {
    std::fprintf(stderr, "startup_runner: %s\n", what.c_str());
    return 1;
  }

  // In place of the road's driver: the benchmark's own tester library.
  bool LayDownTester() {
    std::string folder;
    if (!PathUtils::GetSpecialFolderPath(kTesterFolder, folder)) return false;
    const std::string path = folder + "/HTMLViewTester.dylib";
    const std::string library = ReadText(options_.tester);
    if (library.empty() || (unlink(path.c_str()) != 0 && errno != ENOENT)) return false;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
    if (fd < 0) return false;
    bool written = platform::WriteFully(fd, library);
    return close(fd) == 0 && written;
  }

  std::string LogPath() const { return road_->home() + "/Library/Logs/Pexora/ZPX/KIV.log"; }

  // The installer detaches nothing on a quit at its first screen; attached
  // again only should the volume be gone.
  bool EnsureAttached() {
    return fs::exists(road_->volumePath() + "/Install.app") || road_->AttachImage();
  }

  // Starts the program as the road's user on the display, follows it and the
  // processes it starts, and reaps it.
  json Follow(const std::string& program, const std::vector<std::string>& args, int stdoutFd,
              const std::string& journal, const std::string& mainPage) {
    std::vector<std::string> env = road_->InstallerEnvironment();
    env.push_back("KIV_STARTUP_JOURNAL=" + journal);
    env.push_back("KIV_STARTUP_MAIN_PAGE=" + mainPage);
    json run;
    int64_t t0 = Now(CLOCK_MONOTONIC);
    run["t0_real_ns"] = Now(CLOCK_REALTIME);
    run["t0_mono_ns"] = t0;
    pid_t pid = testing_support::StartAsUser(program, args, road_->user(), stdoutFd, -1, env);
    if (pid <= 0) {
      run["status"] = -1;
      return run;
    }
    std::map<pid_t, Descendant> seen;
    siginfo_t info{};
    bool killed = false;
    for (;;) {
      info.si_pid = 0;
      if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) break;
      if (!killed && Now(CLOCK_MONOTONIC) - t0 > int64_t{kRunCapSeconds} * 1000000000) {
        kill(pid, SIGKILL);
        killed = true;
      }
      Sample(pid, seen);
      usleep(20000);
    }
    run["exit_ms"] = Ms(Now(CLOCK_MONOTONIC) - t0);
    ProcStat zombie = ReadStat(pid);
    if (zombie.ok) {
      run["own_cpu_s"] = TicksToSeconds(zombie.utime + zombie.stime);
      run["children_cpu_s"] = TicksToSeconds(zombie.cutime + zombie.cstime);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    run["status"] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run["killed"] = killed;
    run["cpu_s"] = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
    run["maxrss_kb"] = usage.ru_maxrss;
    run["web"] = ReapDescendants(seen);
    run["events"] = JournalEvents(journal, t0);
    return run;
  }

  void Sample(pid_t pid, std::map<pid_t, Descendant>& seen) {
    std::vector<pid_t> todo = Children(pid);
    while (!todo.empty()) {
      pid_t child = todo.back();
      todo.pop_back();
      ProcStat stat = ReadStat(child);
      if (!stat.ok) continue;
      Descendant& d = seen[child];
      d.comm = stat.comm;
      d.cpu = TicksToSeconds(stat.utime + stat.stime);
      d.peakKb = std::max(d.peakKb, ReadHwmKb(child));
      for (pid_t grandchild : Children(child)) todo.push_back(grandchild);
    }
  }

  // Processes the UI process left behind become ours (we are their
  // subreaper); each is reaped by its pid. Those it reaped itself keep the
  // last figures read while they ran.
  json ReapDescendants(std::map<pid_t, Descendant>& seen) {
    int64_t until = Now(CLOCK_MONOTONIC) + int64_t{10} * 1000000000;
    std::set<pid_t> open;
    for (auto& [pid, d] : seen) open.insert(pid);
    while (!open.empty() && Now(CLOCK_MONOTONIC) < until) {
      for (auto it = open.begin(); it != open.end();) {
        int status = 0;
        rusage usage{};
        pid_t got = wait4(*it, &status, WNOHANG, &usage);
        if (got == *it) {
          Descendant& d = seen[*it];
          d.cpu = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
          d.peakKb = usage.ru_maxrss;
          d.exact = true;
          it = open.erase(it);
        } else if (got < 0 && errno == ECHILD && !fs::exists("/proc/" + std::to_string(*it))) {
          it = open.erase(it);  // reaped by its parent
        } else if (got < 0 && errno == ECHILD) {
          ++it;  // still running below someone else, or not yet handed to us
        } else {
          ++it;
        }
      }
      if (!open.empty()) usleep(20000);
    }
    json web = json::array();
    for (auto& [pid, d] : seen) {
      if (d.comm.rfind("WebKit", 0) != 0) continue;
      web.push_back({{"comm", d.comm}, {"cpu_s", d.cpu}, {"peak_kb", d.peakKb}, {"exact", d.exact}});
    }
    return web;
  }

  static json JournalEvents(const std::string& journal, int64_t t0) {
    json events = json::object();
    std::istringstream in(ReadText(journal));
    for (std::string line; std::getline(in, line);) {
      json entry = json::parse(line, nullptr, false);
      if (!entry.is_object() || !entry["event"].is_string() || !entry["mono_ns"].is_number_integer()) continue;
      std::string name = entry["event"];
      if (entry.contains("name") && entry["name"].is_string()) name += ":" + entry["name"].get<std::string>();
      if (!events.contains(name)) events[name] = Ms(entry["mono_ns"].get<int64_t>() - t0);
    }
    return events;
  }

  std::string NewJournal(const std::string& name) {
    std::string path = road_->root().dir() + "/journals/" + name;
    std::ofstream(path, std::ios::trunc);
    chown(path.c_str(), road_->uid(), road_->gid());
    chmod(path.c_str(), 0644);
    return path;
  }

  void WaitForQuietRoad() {
    // The elevated child ends once its gateway closes; the next run takes
    // the same single-instance locks. Only the road's programs count (the
    // volume's and the helper's private copies, all below the root): other
    // installers on the machine are not ours to wait for.
    const std::string below = road_->root().dir() + "/";
    for (int i = 0; i < 500; ++i) {
      bool any = false;
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        std::error_code linkError;
        std::string exe = fs::read_symlink(entry.path() / "exe", linkError).string();
        if (!linkError && exe.rfind(below, 0) == 0 && exe.size() >= 8 &&
            exe.compare(exe.size() - 8, 8, "/Install") == 0) {
          any = true;
          break;
        }
      }
      if (!any) return;
      usleep(20000);
    }
    std::fprintf(stderr, "an installer process of the road is still running\n");
  }

  json RunInstaller(int i) {
    WaitForQuietRoad();
    if (!EnsureAttached()) return json{{"status", -1}, {"error", "attach failed"}};
    std::error_code ec;
    uintmax_t logStart = fs::exists(LogPath()) ? fs::file_size(LogPath(), ec) : 0;
    std::string bundle = road_->volumePath() + "/Install.app";
    std::string journal = NewJournal("startup-install-" + std::to_string(i) + ".jsonl");
    json run = Follow(bundle + "/Contents/MacOS/Install", {}, -1, journal,
                      "file://" + bundle + "/Contents/Resources/main.html");
    std::string log = ReadText(LogPath());
    std::string name = "install-" + std::to_string(i) + ".log";
    std::ofstream(options_.out + "/" + name, std::ios::trunc) << log.substr(std::min<size_t>(logStart, log.size()));
    run["log"] = name;
    return run;
  }

  json RunFloor(int i) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return json{{"status", -1}};
    std::string page = road_->volumePath() + "/Install.app/Contents/Resources/main.html";
    std::string journal = NewJournal("startup-floor-" + std::to_string(i) + ".jsonl");
    json run = Follow(options_.floor, {page}, fds[1], journal, "");
    close(fds[1]);
    std::string printed;
    char buffer[512];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) printed.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    json stamps = json::parse(printed, nullptr, false);
    int64_t t0 = run["t0_mono_ns"];
    run["events"] = json::object();
    for (const char* name : {"main", "gtk", "created", "shown", "committed", "loaded"}) {
      std::string key = std::string(name) + "_ns";
      if (stamps.is_object() && stamps.contains(key) && stamps[key].is_number_integer())
        run["events"][name] = Ms(stamps[key].get<int64_t>() - t0);
    }
    return run;
  }

  Options options_;
  std::unique_ptr<Road> road_;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i], value = argv[i + 1];
    if (key == "--install") options.install = value;
    else if (key == "--floor") options.floor = value;
    else if (key == "--tester") options.tester = value;
    else if (key == "--out") options.out = value;
    else if (key == "--runs") options.runs = std::atoi(value.c_str());
    else {
      std::fprintf(stderr, "unknown option %s\n", key.c_str());
      return 2;
    }
  }
  if (options.install.empty() || options.floor.empty() || options.tester.empty() || options.out.empty() ||
      options.runs < 1) {
    std::fprintf(stderr,
                 "usage: %s --install <Install> --floor <startup_floor> --tester <HTMLViewTester.dylib> "
                 "--out <folder> [--runs N]\n",
                 argv[0]);
    return 2;
  }
  if (geteuid() != 0) {
    std::fprintf(stderr, "runs as root (the road's set-up)\n");
    return 2;
  }
  return Runner(std::move(options)).Main();
}
