// The road's run: the display, the image attached by the user, Install
// started from the volume as the user, and the watch over every file the
// run writes until it has ended; then the summary.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/child_process.h"
#include "platform/settings.h"
#include "testing/fake_privileged_helper.h"
#include "testing/fake_services.h"
#include "testing/road.h"
#include "testing/start_as_user.h"
#include "util/xml_parser.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The last line of a file may still be written: only whole lines are taken.
class Tail {
 public:
  // The file need not exist yet: the path is kept and opened anew on each call of NewLines.
  explicit Tail(std::string path) : path_(std::move(path)) {}

  // Reads from offset_ to the present end, hands out the whole lines and keeps the rest in
  // partial_. With "a\nb" in the file the first call gives "a"; once "c\n" is added the next gives
  // "bc".
  std::vector<std::string> NewLines() {
    std::vector<std::string> lines;
    // A file that cannot be opened, because it is not made yet or because its last path part is a
    // symbolic link, counts as having no new lines.
    int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return lines;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size < offset_) offset_ = 0;  // made anew
    char buffer[65536];
    // pread takes the position from offset_, since the descriptor is new on each call and would
    // start at 0. The loop ends at the end of the file (0) or on an error (-1).
    for (ssize_t n; (n = pread(fd, buffer, sizeof buffer, offset_)) > 0;) {
      offset_ += n;
      partial_.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    size_t start = 0;
    for (size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(partial_.substr(start, end - start));
    }
    // start is now one past the last newline, or 0 when there was none, so just the unfinished end
    // of the text stays for the next call.
    partial_.erase(0, start);
    return lines;
  }

 private:
  std::string path_;
  off_t offset_ = 0;
  std::string partial_;
};

// Makes any field comparable as text: a missing or null one becomes "", a string comes without its
// quotes, and anything else as JSON writes it, so 42 gives "42" and true gives "true".
std::string Str(const json& line, const char* key) {
  auto it = line.find(key);
  if (it == line.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// A key that is missing or holds no array gives an empty list; elements that are not strings are
// written as JSON, as Str does.
std::vector<std::string> JsonArgs(const json& line, const char* key) {
  std::vector<std::string> out;
  auto it = line.find(key);
  if (it != line.end() && it->is_array()) {
    for (const json& a : *it) out.push_back(a.is_string() ? a.get<std::string>() : a.dump());
  }
  return out;
}

std::string Joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

// A posted analytics event by name: a service event's eventType parameter,
// else its eventCode; "" when the body is no event.
std::string PostedEventName(const std::string& body) {
  XMLParser doc;
  std::string name;
  if (!doc.initWithXMLString(body)) return "";
  const std::string event = "/eventList/HostedServicesEvent/";
  if (!doc.stringValueForXQuery(event + "eventParamData/eventParam[@name='eventType']", name) || name.empty()) {
    doc.stringValueForXQuery(event + "eventCode", name);
  }
  return name;
}

// Each journal line of the run as a step of the road; "" for lines that
// are no step of their own.
std::string DescribeDriver(const json& line) {
  // The caller drops an empty result, so an event without a branch here leaves no step.
  const std::string event = Str(line, "event");
  if (event == "screen") {
    std::string text = "screen: " + Str(line, "screen");
    if (Str(line, "alert") != "none") text += ", alert " + Str(line, "alert");
    if (!Str(line, "title").empty()) text += " \"" + Str(line, "title") + "\"";
    if (!Str(line, "code").empty()) text += " (" + Str(line, "code") + ")";
    // The step shows the snapshot's file name alone; the whole path goes into the summary.
    if (!Str(line, "snapshot").empty()) text += " [" + fs::path(Str(line, "snapshot")).filename().string() + "]";
    return text;
  }
  if (event == "progress") return "page progress: " + Str(line, "percent") + "  " + Str(line, "time");
  if (event == "click") return "driver: clicks " + Str(line, "control");
  if (event == "sign-in page") return "sign-in page: " + Str(line, "url");
  if (event == "view") return "driver: view \"" + Str(line, "name") + "\" registered";
  // value() falls back to false when the line has no "manual" field.
  if (event == "start") return std::string("driver: started") + (line.value("manual", false) ? ", manual" : "");
  if (event == "error") return "driver: " + Str(line, "what");
  return "";
}

std::string DescribeRequest(const json& line) {
  // The proxy and the service write to the same journal, and proxy lines carry a target and an
  // answer where service lines carry a path, so the server is looked at first.
  const std::string server = Str(line, "server");
  if (server == "proxy") {
    std::string text = "proxy: " + Str(line, "method") + " " + Str(line, "target") + " -> " + Str(line, "answer");
    if (line.contains("auth") && line.at("auth").is_object()) {
      text += " (" + Str(line.at("auth"), "scheme") + " for " + Str(line.at("auth"), "user") + ")";
    }
    return text;
  }
  const std::string method = Str(line, "method");
  const std::string path = Str(line, "path");
  // All analytics events go to this one path, so the path tells nothing of them; the name has to
  // come from the body.
  if (method == "POST" && path == "/hsmessaging/rest") return "analytics: " + PostedEventName(Str(line, "body"));
  // The query may carry tokens: the path alone.
  return "service: " + method + " " + path;
}

std::string DescribeVek(const json& line) {
  const std::string call = Str(line, "call");
  if (call == "load") return "install manager: version " + Str(line, "version") + " loaded, uid " + Str(line, "uid");
  if (call == "vek_startWorkflow") return "hub install: started";
  if (call == "callback") {
    std::string text = "hub progress: " + Str(line, "percent") + "%";
    // A missing errorCode counts as 0, and 0 adds nothing to the step.
    if (line.value("errorCode", 0) != 0) text += ", error " + Str(line, "errorCode");
    return text;
  }
  if (call == "file") return "hub install: laid down " + Str(line, "destination") + (line.value("ok", false) ? "" : " FAILED");
  if (call == "end") return "hub install: ended with status " + Str(line, "status");
  if (call == "retry") return "hub install: retry after error " + Str(line, "errorCode");
  if (call == "error" || call == "control_error") return "install manager: " + Str(line, "error");
  return "";
}

std::string DescribeInstallHelper(const json& line) {
  const std::string event = Str(line, "event");
  const std::string who = "install helper " + Str(line, "pid");
  if (event == "open") return who + ": channel open (" + Str(line, "status") + ")";
  if (event == "received") {
    // Received messages are told apart by the fields they have: authPid marks the handshake,
    // newPipeName the change of channel. Any other message is no step.
    if (line.contains("authPid")) {
      return who + ": handshake from pid " + Str(line, "authPid") +
             (line.value("tokenAccepted", false) ? ", token accepted" : ", token refused");
    }
    if (line.contains("newPipeName")) return who + ": moves to a new channel";
    return "";
  }
  if (event == "refused" || event == "peer_gone" || event == "time_limit" || event == "bad_arguments") {
    return who + ": " + event + (line.contains("reason") ? " (" + Str(line, "reason") + ")" : "");
  }
  return "";
}

std::string DescribeHelper(const json& line) {
  const std::string event = Str(line, "event");
  if (event == "request") {
    std::string text = "privileged helper: request from pid " + Str(line, "caller_pid");
    // child_pid and reply are both optional, and each adds its own part to the step.
    if (line.contains("child_pid")) text += ", started the child " + Str(line, "child_pid");
    if (line.contains("reply")) text += ", " + Str(line, "reply");
    return text;
  }
  if (event == "ended") return "privileged helper: child " + Str(line, "child_pid") + " ended with " + Str(line, "status");
  return "";
}

std::string DescribeCore(const json& line) {
  const std::string call = Str(line, "call");
  // The apps panel and Core share this journal and both use the call name "error". The panel's
  // lines are settled in this branch, which returns on every path, so none of them reaches Core's
  // tests below.
  if (Str(line, "source") == "apps_panel") {
    if (call == "sent" && Str(line, "command") == "UpdateUI") {
      const std::string data = Str(line, "data");
      size_t at = data.find("<progress>");
      if (at != std::string::npos) {
        // The tag is 10 characters long. For "<progress>42</progress>" at is 0, the next '<' is at
        // 12, and 12 - 0 - 10 = 2 characters give "42". Without a closing '<' the length becomes
        // huge and substr stops at the end of the data.
        return "product progress: " + data.substr(at + 10, data.find('<', at + 10) - at - 10) + "%";
      }
      return "apps panel: UpdateUI";
    }
    if (call == "received") {
      std::string text = "apps panel: received " + Str(line, "command");
      auto fields = line.find("fields");
      if (fields != line.end() && fields->is_object()) {
        const std::string mode = Str(*fields, "componentMode");
        if (!mode.empty()) text += " " + mode;
      }
      return text;
    }
    if (call == "init" || call == "error") return "apps panel: " + call + (call == "error" ? " " + Str(line, "what") : "");
    return "";
  }
  if (call == "initialize" || call == "finalize") return "Core: " + call;
  if (call == "applet_loaded" || call == "applet_unloaded") return "Core: " + call + " " + Str(line, "applet");
  if (call == "error") return "Core: error " + Str(line, "what");
  return "";
}

std::string DescribeHub(const json& line) {
  const std::string args = Joined(JsonArgs(line, "args"));
  // An empty argument list is spelled out, so that a plain start is not read as a cut line.
  return "hub application: started as uid " + Str(line, "uid") + " with " + (args.empty() ? "no arguments" : args);
}

std::string DescribeLaunchctl(const json& line) {
  return "launch agent: launchctl " + Joined(JsonArgs(line, "arguments")) + " as " + Str(line, "user");
}

std::string DescribeUmalib(const json& line) {
  const std::string call = Str(line, "call");
  if (call == "load" || call == "unload") return "identity library: " + call;
  return "";
}

// Log lines of the installer's own that are steps worth a line: warnings,
// errors, and the few milestones the road looks for.
std::string DescribeLog(const std::string& who, const std::string& line) {
  static const char* const kMilestones[] = {"VEK validation successful", "Installing product",
                                            "Start PXIM workflow returned"};
  // Milestones are tried before the levels: a line that holds one is reported by the milestone
  // alone, whatever its level.
  for (const char* milestone : kMilestones) {
    if (line.find(milestone) != std::string::npos) return who + ": " + milestone;
  }
  for (const char* level : {"[WARN]", "[ERROR]", "[FATAL]"}) {
    if (line.find(level) == std::string::npos) continue;
    size_t at = line.rfind(" | ");
    // at + 2 skips the space and the bar but keeps the space after them, so a line ending in "|
    // disk slow" gives "[WARN] disk slow". A line without the separator is appended whole.
    return who + " " + level + line.substr(at == std::string::npos ? 0 : at + 2);
  }
  return "";
}

// Every file of the run that says what happened, read as it grows.
class Watch {
 public:
  // Ties each journal to the function that describes its lines. Files that do not exist yet can be
  // listed too, as Tail opens them on each poll. The request journal is left out when the road has
  // no services.
  explicit Watch(Road& road) {
    Json(road.DriverJournal(), DescribeDriver);
    if (const FakeServices* services = road.services()) {
      Json(services->dir() + "/requests.jsonl", DescribeRequest);
    }
    Json(road.JournalPath("helper"), DescribeHelper);
    Json(road.JournalPath("vek"), DescribeVek);
    Json(road.JournalPath("install_helper"), DescribeInstallHelper);
    Json(road.JournalPath("umalib"), DescribeUmalib);
    Json(road.JournalPath("core"), DescribeCore);
    Json(road.JournalPath("hub"), DescribeHub);
    Json(road.JournalPath("launchctl"), DescribeLaunchctl);
    Text(road.InstallerLog(), "installer log");
    Text(road.ChildLog(), "child log");
  }

  // Goes through the sources in the order the constructor listed them, so steps found in one poll
  // are grouped by file and not sorted by time.
  void Poll(const std::function<void(const std::string&)>& step) {
    for (Source& source : sources_) {
      for (const std::string& line : source.tail.NewLines()) {
        std::string text;
        if (source.json) {
          // With exceptions switched off a broken line gives a discarded value, which is no
          // object, so it is passed over and the watch goes on.
          json parsed = json::parse(line, nullptr, false);
          if (parsed.is_object()) text = source.json(parsed);
        } else {
          text = source.text(line);
        }
        if (!text.empty()) step(text);
      }
    }
  }

 private:
  // Exactly one of the two functions is set: Json() fills json, Text() fills text. Poll tests json
  // to choose between them.
  struct Source {
    Tail tail;
    std::function<std::string(const json&)> json;
    std::function<std::string(const std::string&)> text;
  };
  void Json(const std::string& path, std::function<std::string(const json&)> describe) {
    sources_.push_back({Tail(path), std::move(describe), nullptr});
  }
  void Text(const std::string& path, const std::string& who) {
    // who is captured by value because the function outlives this call.
    sources_.push_back({Tail(path), nullptr, [who](const std::string& line) { return DescribeLog(who, line); }});
  }
  std::vector<Source> sources_;
};

// Gives two digits for each byte, the high half first: 0xaf becomes "af", and 16 bytes make 32
// digits. The bytes are walked as unsigned char, since a negative char would index before kDigits.
std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  std::ifstream in("/dev/urandom", std::ios::binary);
  in.read(raw.data(), static_cast<std::streamsize>(bytes));
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The environment entry NAME=... of a process; "" when it has none or is gone.
std::string EnvironmentOf(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string entry;
  // The entries in environ are separated by NUL bytes, not newlines, and show the environment the
  // process was started with.
  while (std::getline(in, entry, '\0')) {
    // The '=' is part of the comparison, so that asking for KIV_PLATFORM does not match an entry
    // such as KIV_PLATFORM_X=1.
    if (entry.compare(0, name.size() + 1, name + "=") == 0) return entry.substr(name.size() + 1);
  }
  return "";
}

// The command line, its arguments after the program's file name.
std::string ProgramOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string part, line;
  for (bool first = true; std::getline(in, part, '\0'); first = false) {
    // Only the first part loses its folder: "/usr/bin/tool" with "-x" gives "tool -x". A process
    // whose cmdline is empty or gone gives "".
    line += first ? fs::path(part).filename().string() : " " + part;
  }
  return line;
}

// The parent's pid from /proc/<pid>/stat; 0 when it is gone.
pid_t ParentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The name in parentheses may hold spaces: the fields after its last ')'.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // After the name come the state and then the parent: "12 (my prog) S 7 ..." leaves " S 7 ...",
  // so state is "S" and parent is 7.
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  long parent = 0;
  fields >> state >> parent;
  return static_cast<pid_t>(parent);
}

// Climbs from parent to parent; the process itself does not count as its own descendant. A process
// that vanishes on the way yields parent 0 and ends the climb, and 64 steps bound it while the
// process tree changes underneath.
bool DescendsFrom(pid_t pid, pid_t ancestor) {
  for (int depth = 0; pid > 1 && depth < 64; ++depth) {
    pid = ParentOf(pid);
    if (pid == ancestor) return true;
  }
  return false;
}

// Reads a journal once from its start with a fresh Tail, so a last line without its newline is
// left out, as are lines that are no JSON object.
std::vector<json> JsonLines(const std::string& path) {
  std::vector<json> out;
  Tail tail(path);
  for (const std::string& line : tail.NewLines()) {
    json parsed = json::parse(line, nullptr, false);
    if (parsed.is_object()) out.push_back(std::move(parsed));
  }
  return out;
}

}  // namespace

std::string Road::SnapshotFolder() const { return root_->dir() + "/snapshots"; }
std::string Road::InstallerLog() const { return home() + "/Library/Logs/Pexora/ZPX/KIV.log"; }
// The child's log has the same file name as the installer's but lies in root's home inside the
// temporary root, so the two are separate files.
std::string Road::ChildLog() const { return root_->Path("/var/root/Library/Logs/Pexora/ZPX/KIV.log"); }
// Reads back the file StartInstaller opened for the program's output; "" when it cannot be opened.
std::string Road::InstallerOutput() const {
  std::ifstream in(root_->dir() + "/logs/installer.out", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The order matters and the first failure stops the rest: the installer's environment names the
// display, and its program lies on the volume that AttachImage brings up. SetUp must have made
// root_ before.
bool Road::Run() { return StartDisplay() && AttachImage() && StartInstaller() && WaitForEnd(); }

// Leaves display_ and xauthority_ set for InstallerEnvironment, either from the options or from an
// Xvfb started here, whose pid stays in xvfb_ until Stop.
bool Road::StartDisplay() {
  if (!options_.display.empty()) {
    display_ = options_.display;
    // This may be empty; InstallerEnvironment then sets no XAUTHORITY.
    xauthority_ = options_.xauthority;
    Step("display: " + display_ + ", the user's");
    return true;
  }
  const std::string folder = root_->dir() + "/display";
  if (!MakeFolder(folder, 0755, false)) return false;
  // Xvfb reads every cookie in its file, whatever display it names.
  const std::string cookie = RandomHex(16);
  const std::string serverAuth = folder + "/server.auth";
  xauthority_ = folder + "/user.auth";
  for (const std::string& file : {serverAuth, xauthority_}) {
    // O_EXCL refuses a file that is already there, so a second call in the same root fails here
    // instead of reusing an old cookie file.
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Fail("cannot make " + file);
    close(fd);
  }
  int status = -1;
  // Xvfb chooses its number only once it runs, yet needs the cookie at its start, so its own file
  // gets an entry under :0. The user's file is written later, under the real number.
  if (!platform::RunTool("/usr/bin/xauth", {"-q", "-f", serverAuth, "add", ":0", ".", cookie}, &status) ||
      status != 0) {
    return Fail("xauth could not write " + serverAuth);
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail("no pipe for Xvfb");
  // Both ends were made close-on-exec. Clearing the flag on the write end lets that one through to
  // Xvfb, where its number is valid for -displayfd.
  fcntl(fds[1], F_SETFD, 0);  // Xvfb writes its display number there
  int log = open((root_->dir() + "/logs/xvfb.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  platform::SpawnOptions spawn;
  spawn.searchPath = true;
  spawn.nullStdin = true;
  spawn.stdoutFd = log;
  spawn.stderrFd = log;
  bool started = platform::Spawn("Xvfb",
                                 {"-displayfd", std::to_string(fds[1]), "-auth", serverAuth, "-screen", "0",
                                  "1280x1024x24", "-nolisten", "tcp"},
                                 &xvfb_, spawn);
  // Our copy of the write end has to go: while it is open, read would not see the end of the pipe
  // if Xvfb died, and the loop below would wait out its 20 seconds.
  close(fds[1]);
  if (log >= 0) close(log);
  if (!started) {
    close(fds[0]);
    // -1 stands for no Xvfb, which keeps Stop from sending a signal to a pid that is not ours.
    xvfb_ = -1;
    return Fail(std::string("Xvfb could not be started: ") + strerror(errno));
  }
  std::string number;
  const auto until = Clock::now() + std::chrono::seconds(20);
  // The number may arrive in pieces, so the loop reads on until the newline. Each poll waits at
  // most 200 ms, which keeps the deadline checked.
  while (number.find('\n') == std::string::npos && Clock::now() < until) {
    pollfd p{fds[0], POLLIN, 0};
    // Covers both a wait that ran out and one broken by a signal; either way the loop condition
    // decides whether to go on.
    if (poll(&p, 1, 200) <= 0) continue;
    char buffer[32];
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    // 0 means that no writer is left, as when Xvfb has ended, so there is nothing more to wait
    // for.
    if (n <= 0) break;
    number.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  number = number.substr(0, number.find('\n'));
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
    // Xvfb may still be running here. xvfb_ keeps its pid, so Stop ends it.
    return Fail("Xvfb did not say its display");
  }
  // Xvfb writes the bare number, so "99\n" becomes ":99".
  display_ = ":" + number;
  // The user's own copy of the cookie: Xvfb's file is root's.
  if (!platform::RunTool("/usr/bin/xauth", {"-q", "-f", xauthority_, "add", display_, ".", cookie}, &status) ||
      status != 0) {
    return Fail("xauth could not write " + xauthority_);
  }
  // Owner and mode are set through the open descriptor, so both apply to the very file that was
  // opened, and a symbolic link in its place fails the open. This comes after xauth, which ran
  // with our rights, has finished with the file.
  int fd = open(xauthority_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  bool owned = fd >= 0 && fchown(fd, uid_, gid_) == 0 && fchmod(fd, 0600) == 0;
  if (fd >= 0) close(fd);
  if (!owned) return Fail("cannot hand the cookie to " + user_);
  Step("display: Xvfb " + display_ + " of the road's, its cookie copied for " + user_);
  return true;
}

bool Road::AttachImage() {
  std::string output;
  // The tool's output is caught so that a failure can say what it printed; any status but 0 counts
  // as one.
  if (RunAsUser(platform::ToolPath("hdiutil"), {"attach", imagePath()}, user_, &output, true) != 0) {
    return Fail("the image tool could not attach " + imagePath() + ": " + output);
  }
  Step("image: attached by " + user_ + " at " + volumePath());
  return true;
}

// Spells out every variable instead of copying the runner's own. KIV_PLATFORM is also the mark by
// which ProcessesOfTheRoad finds the installer and what it starts. StartDisplay must have run, as
// display_ and xauthority_ are used.
std::vector<std::string> Road::InstallerEnvironment() const {
  const std::string runtime = root_->dir() + "/run";
  std::vector<std::string> env = {
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "HOME=" + home(),
      "USER=" + user_,
      "LOGNAME=" + user_,
      "LANG=C.UTF-8",
      "KIV_PLATFORM=" + root_->settingsFile(),
      // Everything the toolkit and the web engine keep goes below the root.
      "TMPDIR=" + root_->Path("/tmp"),
      "XDG_RUNTIME_DIR=" + runtime,
      "XDG_CACHE_HOME=" + home() + "/.cache",
      "XDG_CONFIG_HOME=" + home() + "/.config",
      "XDG_DATA_HOME=" + home() + "/.local/share",
      // No session services to start or reach on the user's behalf.
      "NO_AT_BRIDGE=1",
      "GSETTINGS_BACKEND=memory",
      "GIO_USE_VFS=local",
      "GDK_BACKEND=x11",
      "DISPLAY=" + display_,
  };
  if (!xauthority_.empty()) env.push_back("XAUTHORITY=" + xauthority_);
  return env;
}

bool Road::StartInstaller() {
  const std::string program = volumePath() + "/Install.app/Contents/MacOS/Install";
  const std::string out = root_->dir() + "/logs/installer.out";
  int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Fail("cannot write " + out);
  // The same descriptor is passed twice, so both output streams end up in one file.
  installer_ = StartAsUser(program, {}, user_, fd, fd, InstallerEnvironment());
  close(fd);
  if (installer_ <= 0) return Fail("Install could not be started as " + user_ + ": " + strerror(errno));
  // -1 stands for no exit status yet, and installerReaped_ false tells Stop that this pid is still
  // its to end.
  installerStatus_ = -1;
  installerReaped_ = false;
  Step("installer: Install started from the volume as " + user_ + " (pid " + std::to_string(installer_) +
       ") on display " + display_);
  return true;
}

// Each turn reads the journals, looks at the processes and asks after the installer without
// blocking. Once the installer has ended it stays until the road's other processes are gone or 90
// seconds have passed. True needs an end in time with status 0.
bool Road::WaitForEnd() {
  Watch watch(*this);
  auto step = [this](const std::string& text) { Step(text); };
  const auto deadline = Clock::now() + std::chrono::seconds(options_.timeoutSeconds);
  bool ended = false;
  bool inTime = true;
  std::optional<Clock::time_point> endedAt;
  std::vector<std::string> running;
  // Set one second back, which is more than the 500 ms between scans, so the first turn scans at
  // once.
  auto lastScan = Clock::now() - std::chrono::seconds(1);
  // The installer's processes as they come and go (the child, the install
  // helpers, the temporary copy, the hub application).
  auto scan = [&]() {
    // Compares the new list with the last one in both directions. Both must be sorted for
    // binary_search, which ProcessesOfTheRoad sees to. An entry is the pid with its command line,
    // so a process that runs another program shows as one ended and one new.
    lastScan = Clock::now();
    std::vector<std::string> now = ProcessesOfTheRoad();
    for (const std::string& process : now) {
      if (!std::binary_search(running.begin(), running.end(), process)) Step("process: " + process);
    }
    for (const std::string& process : running) {
      if (!std::binary_search(now.begin(), now.end(), process)) Step("process ended: " + process);
    }
    running = std::move(now);
  };
  while (true) {
    watch.Poll(step);
    // A scan reads files of every process on the machine, so it runs less often than the polls.
    if (Clock::now() - lastScan > std::chrono::milliseconds(500)) scan();
    if (!ended && installer_ > 0) {
      int status = 0;
      // With WNOHANG waitpid gives 0 while the installer runs, and its pid once, when it has
      // ended.
      if (waitpid(installer_, &status, WNOHANG) == installer_) {
        ended = true;
        // From here the system may give the pid to another process, so Stop must not signal it any
        // more.
        installerReaped_ = true;
        // A death by signal is told as shells do, 128 plus the signal: SIGKILL, 9, gives 137.
        installerStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        Step("installer: ended with status " + std::to_string(installerStatus_));
        endedAt = Clock::now();
      } else if (Clock::now() > deadline || (options_.stopRequested && options_.stopRequested())) {
        Step(Clock::now() > deadline
                 ? "installer: still running after " + std::to_string(options_.timeoutSeconds) + " s, ended"
                 : "installer: interrupted, ended");
        kill(installer_, SIGTERM);
        waitpid(installer_, &status, 0);
        ended = true;
        installerReaped_ = true;
        // installerStatus_ is left at -1 in this branch, so the summary shows -1 for a run that
        // was cut off.
        inTime = false;
        endedAt = Clock::now();
      }
    }
    if (ended) {
      // The installer's own processes (the temporary copy, the install
      // helpers on their own bound) end by themselves; they get a while.
      std::vector<std::string> left = ProcessesOfTheRoad();
      // endedAt can be read here because each place that sets ended sets it too.
      if (left.empty() || Clock::now() - *endedAt > std::chrono::seconds(90)) {
        // A last scan and a last poll, since processes may have gone and lines may have been
        // written after those at the top of this turn.
        scan();
        watch.Poll(step);
        for (const std::string& process : left) Step("still running: " + process);
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return inTime && installerStatus_ == 0;
}

// Finds processes by the KIV_PLATFORM in their environment rather than by parentage, so one whose
// parent has already ended is still found.
std::vector<std::string> Road::ProcessesOfTheRoad() const {
  std::vector<std::string> out;
  if (!root_) return out;
  // The runner and its own servants are no part of the run. One that is not there is entered as
  // -1, which matches nothing, as only pids above 0 are compared.
  const pid_t ours[] = {getpid(), services_ ? services_->pid() : -1, helper_ ? helper_->pid() : -1, xvfb_};
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = strtol(entry->d_name, &end, 10);
    // Keeps the entries of /proc whose whole name is a number: "self" gives no digits at all, and
    // a name such as "1a" leaves a rest at end.
    if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
    if (std::find(std::begin(ours), std::end(ours), static_cast<pid_t>(pid)) != std::end(ours)) continue;
    // The road's platform, or one the helper wrote below the road for the
    // elevated child (which the install helpers it starts inherit).
    const std::string platform = EnvironmentOf(static_cast<pid_t>(pid), "KIV_PLATFORM");
    // rfind from position 0 is a test for a prefix. The slash keeps a root /tmp/a from claiming a
    // file below /tmp/ab. A process without the variable gives "" and passes neither test.
    if (platform != root_->settingsFile() && platform.rfind(root_->dir() + "/", 0) != 0) continue;
    // The keymap compiler our Xvfb runs for each client inherits the road's
    // platform, but is the display's.
    if (xvfb_ > 0 && DescendsFrom(static_cast<pid_t>(pid), xvfb_)) continue;
    // A zombie's environment is gone; one left here is still being reaped.
    out.push_back(std::to_string(pid) + " " + ProgramOf(static_cast<pid_t>(pid)));
  }
  closedir(proc);
  // The order is that of text, not of numbers, so "10 x" comes before "9 y". WaitForEnd's
  // binary_search depends on it.
  std::sort(out.begin(), out.end());
  return out;
}

void Road::RemoveLeftFifos() const {
  if (!root_) return;
  const std::string tmp = root_->Path("/tmp");
  int dir = open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  // From here the descriptor belongs to list, and closedir closes it; just the failed case below
  // has to close it by hand.
  DIR* list = fdopendir(dir);
  if (list == nullptr) {
    close(dir);
    return;
  }
  std::vector<std::string> fifos;
  while (dirent* entry = readdir(list)) {
    struct stat st;
    // The entry itself is looked at, so a symbolic link that points to a FIFO is left alone.
    if (fstatat(dirfd(list), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISFIFO(st.st_mode)) {
      fifos.push_back(entry->d_name);
    }
  }
  // The names were collected first, so the folder is not changed while readdir walks it. This has
  // to come before closedir, because dirfd needs the open list.
  for (const std::string& name : fifos) unlinkat(dirfd(list), name.c_str(), 0);
  closedir(list);
}

// May be called more than once, and after a SetUp that failed: each part is checked before it is
// ended and marked as gone afterwards. The services go here, so Summary has to be taken before.
void Road::Stop() {
  if (helper_) helper_->Stop();
  helper_.reset();
  services_.reset();
  if (xvfb_ > 0) {
    kill(xvfb_, SIGTERM);
    int status = 0;
    // Waiting also clears the zombie; the -1 that follows keeps a second call from signalling a
    // pid that may be in use again.
    waitpid(xvfb_, &status, 0);
    xvfb_ = -1;
  }
  if (installer_ > 0 && !installerReaped_) {
    // Only an installer this object started and nobody waited for.
    kill(installer_, SIGTERM);
    int status = 0;
    waitpid(installer_, &status, 0);
    installerReaped_ = true;
  }
  RemoveLeftFifos();
  if (root_) root_->RemoveSemaphores();
}

// Builds the whole account from the journals on disk, not from the steps shown during the run. It
// needs root_, and it has to come before Stop: without services_ the list of events would stay
// empty.
RoadSummary Road::Summary() const {
  RoadSummary summary;
  summary.root = root_->dir();
  summary.installerStatus = installerStatus_;
  std::string lastProgress;
  for (const json& line : JsonLines(DriverJournal())) {
    const std::string event = Str(line, "event");
    if (event == "screen") {
      summary.screens.push_back(
          {Str(line, "screen"), Str(line, "alert"), Str(line, "snapshot"), Str(line, "title"), Str(line, "code")});
    } else if (event == "progress" && Str(line, "percent") != lastProgress) {
      // Only repeats that follow each other are dropped: 10, 10, 20, 10 is kept as 10, 20, 10, so
      // a step backwards stays visible.
      lastProgress = Str(line, "percent");
      summary.progress.push_back(lastProgress);
    }
  }
  if (services_) {
    for (const json& request : JsonLines(services_->dir() + "/requests.jsonl")) {
      // The same test by which DescribeRequest tells analytics from other requests; the two have
      // to change together.
      if (Str(request, "server") != "proxy" && Str(request, "method") == "POST" &&
          Str(request, "path") == "/hsmessaging/rest") {
        summary.events.push_back(PostedEventName(Str(request, "body")));
      }
    }
  }
  const std::string hub = root_->Path(RoadPaths::kHubApp);
  // The path is filled in when the executable is there, not just the application's folder; left
  // empty it is printed as "not installed".
  if (fs::exists(root_->Path(RoadPaths::kHubExecutable))) summary.hubApplication = hub;
  for (const json& line : JsonLines(JournalPath("hub"))) summary.hubStarts.push_back(JsonArgs(line, "args"));
  for (const json& line : JsonLines(JournalPath("launchctl"))) {
    summary.launchAgent.push_back(JsonArgs(line, "arguments"));
  }
  std::error_code ec;
  // With ec the walk does not throw. An error in moving on ends it, and the logs found so far are
  // kept.
  for (auto it = fs::recursive_directory_iterator(root_->root(), fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && it->path().string().find("/Library/Logs/") != std::string::npos) {
      summary.logFiles.push_back(it->path().string());
    }
  }
  // A directory walk has no fixed order; sorting gives the same list for the same files.
  std::sort(summary.logFiles.begin(), summary.logFiles.end());
  summary.leftovers = ProcessesOfTheRoad();
  return summary;
}

// Works from the summary alone, so it can be called after Stop.
std::string FormatRoadSummary(const RoadSummary& summary) {
  std::ostringstream out;
  auto joined = [](const std::vector<std::string>& words) {
    const std::string text = Joined(words);
    // An empty list is printed as "(none)", so a hub application started without arguments still
    // has a readable line.
    return text.empty() ? std::string("(none)") : text;
  };
  out << "Summary of the road\n";
  out << "  installer ended with status " << summary.installerStatus << "\n";
  out << "  screens seen:\n";
  for (const RoadSummary::Screen& screen : summary.screens) {
    out << "    " << screen.screen << (screen.alert != "none" ? " (alert " + screen.alert + ")" : "");
    if (!screen.title.empty()) out << " \"" << screen.title << "\"";
    if (!screen.code.empty()) out << " " << screen.code;
    if (!screen.snapshot.empty()) out << "  " << screen.snapshot;
    out << "\n";
  }
  out << "  progress as the page showed it: " << joined(summary.progress) << "\n";
  out << "  analytics events, in order:\n";
  for (size_t i = 0; i < summary.events.size(); ++i) out << "    " << i + 1 << ". " << summary.events[i] << "\n";
  out << "  hub application: " << (summary.hubApplication.empty() ? "not installed" : summary.hubApplication) << "\n";
  for (const auto& args : summary.hubStarts) out << "    started with: " << joined(args) << "\n";
  out << "  launch agent:";
  if (summary.launchAgent.empty()) out << " (not loaded)";
  out << "\n";
  for (const auto& args : summary.launchAgent) out << "    launchctl " << joined(args) << "\n";
  out << "  temporary root: " << summary.root << "\n";
  for (const std::string& log : summary.logFiles) out << "    log: " << log << "\n";
  // The runner's exit status depends on the same list: when it is not empty, the run counts as
  // failed even if the installer ended with 0.
  if (!summary.leftovers.empty()) {
    out << "  processes of the road still running:\n";
    for (const std::string& process : summary.leftovers) out << "    " << process << "\n";
  }
  return out.str();
}

}  // namespace testing_support
