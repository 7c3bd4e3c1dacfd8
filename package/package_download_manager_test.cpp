/*
 * Checks the manager in two ways. Most tests call its methods directly, without a thread, so that
 * tables of cases give exact results for progress, errors, state lists and file names. The last
 * two go through the C interface and start real threads, with the cycle shortened to 5 ms. A
 * recording client and a recording logger hold what the manager reports.
 */
#include "package/package_download_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "package/pdm_interface.h"
#include "package/pdm_logger.h"
#include "package/pdm_workflow_manager.h"
#include "testing/recording_logger.h"
#include "testing/temp_root.h"

namespace {

using zentu::PackageDownloadManager::IPdmIntercept;
using zentu::PackageDownloadManager::PackageDownloadManager;
using zentu::PackageDownloadManager::PDMWorkflowGenerator;
using zentu::PackageDownloadManager::PDMWorkflowManager;
using zentu::PackageDownloadManager::WorkflowCursor;
using zentu::PackageDownloadManager::WorkflowManagerBase;

// Keeps what the manager reports.
class Recorder : public IPdmIntercept {
 public:
  // The pointer leads to the manager's own record, which changes later, so the values are copied
  // out here.
  int intercept(int* event, void* data, int size) override {
    EXPECT_EQ(size, 16);
    if (*event == PdmEvent_Progress) progress.push_back(static_cast<PdmStatus*>(data)->progress);
    if (*event == PdmEvent_Error) errors.push_back(*static_cast<PdmErrorInfo*>(data));
    return 0;
  }
  std::vector<int> progress;
  std::vector<PdmErrorInfo> errors;
};

// The last argument matters only to type 2, the one type whose initialisation asks for it.
PdmInitData Init(int type, const std::string& url, const std::string& location, const std::string& data = "") {
  PdmInitData d;
  d.operationType = type;
  d.initiatorUrl = url;
  d.operationLocation = location;
  d.initiatorData = data;
  return d;
}

// The logger is registered once the members exist and taken away in the destructor's body, before
// they are destroyed. No message can then reach a recorder that is gone.
class PdmManagerTest : public testing::Test {
 protected:
  PdmManagerTest() { PDMLogger::getInstance().setLogger(&log, "Bootstrapper"); }
  ~PdmManagerTest() override { PDMLogger::getInstance().setLogger(nullptr, ""); }

  bool Logged(int level, const std::string& message) const { return log.Has(level, message); }

  testing_support::TempRoot root{{"package.step_ms", "5"}};
  testing_support::RecordingLogger log;
};

// The empty location after a refused call shows that no part of the client's data was taken over.
TEST_F(PdmManagerTest, InitChecksTheDataBeforeCopyingAnything) {
  struct Case {
    const char* what;
    PdmInitData data;
    int result;
    const char* message;
  } cases[] = {
      {"type 0 without URL", Init(0, "", "/x"), -10, "Failed to Init PDM instance as the initiator URL is empty"},
      {"type 1 without URL", Init(1, "", "/x"), -10, "Failed to Init PDM instance as the initiator URL is empty"},
      {"type 0 without location", Init(0, "http://h/m.xml", ""), -10,
       "Failed to Init PDM instance as the operation URL is empty"},
      {"type 2 without data", Init(2, "", "/x"), -10, "Failed to Init PDM instance as the initiator data is empty"},
      {"type 2 with data and no URL", Init(2, "", "/x", "<manifest/>"), 0, nullptr},
      {"type 0 complete", Init(0, "http://h/m.xml", "/x"), 0, nullptr},
  };
  for (const Case& c : cases) {
    // The manager of the case before logs when it is destroyed, which would spoil the count of
    // exactly one message.
    log.lines.clear();
    PackageDownloadManager m;
    EXPECT_EQ(m.initPdmData(c.data), c.result) << c.what;
    EXPECT_EQ(m.isInitialised(), c.result == 0) << c.what;
    if (c.message) {
      ASSERT_EQ(log.lines.size(), 1u) << c.what;
      EXPECT_EQ(log.lines[0].message, c.message) << c.what;
      EXPECT_EQ(log.lines[0].module, "PackageDownloadManager") << c.what;
      EXPECT_EQ(m.getData().initData.operationLocation, "") << c.what;
    } else {
      EXPECT_EQ(m.getData().initData.operationLocation, "/x") << c.what;
    }
  }
}

// For type 0, states 0 and 2 bring the base to 10. State 5 at 50 percent then gives 10 + 35 = 45;
// falling back to 30 percent would give 31, which is not reported. Its finish gives 80, and state
// 7 adds the last 20.
TEST_F(PdmManagerTest, ProgressIsWeightedPerTypeAndNeverFalls) {
  struct Step {
    int state, percent;
    bool finished;
  };
  struct Case {
    int type;
    std::vector<Step> steps;
    // Each total appears once: a step that does not raise the progress, such as the finish of
    // state 1 or 8, sends no event.
    std::vector<int> reported;
  } cases[] = {
      // Manifest 5, validation 5, asset 70, actions 20.
      {0, {{0, 0, false}, {0, 0, true}, {1, 0, true}, {2, 40, false}, {2, 0, true}, {5, 50, false},
           {5, 30, false}, {5, 0, true}, {7, 0, true}, {8, 0, true}},
       {0, 5, 7, 10, 45, 80, 100}},
      {1, {{5, 10, false}, {5, 99, false}, {5, 0, true}, {6, 0, true}}, {10, 99, 100}},
      {2, {{2, 0, true}, {5, 50, false}, {5, 0, true}, {7, 0, true}}, {5, 52, 100}},
  };
  for (const Case& c : cases) {
    PackageDownloadManager m;
    Recorder client;
    PdmInitData d = Init(c.type, "http://h/m.xml", "/x", "<m/>");
    d.intercept = &client;
    ASSERT_EQ(m.initPdmData(d), 0);
    for (const Step& s : c.steps) m.updateProgress(s.state, s.percent, s.finished);
    // Shares are whole numbers: for type 2, 50 percent of state 5 is 50 * 95 / 100 = 47, and with
    // the base of 5 the client sees 52.
    EXPECT_EQ(client.progress, c.reported) << "type " << c.type;
    EXPECT_EQ(m.getStatus().progress, c.reported.back()) << "type " << c.type;
  }
}

// Some engine types keep their number, as -45 and -4 do, while others are folded into a wider
// code: -100 and -70 become -190, and -55 and 0 become -210. The G detail keeps the engine's own
// type, so nothing is lost by the folding.
TEST_F(PdmManagerTest, EngineErrorsAreMappedWithTheirDetails) {
  struct Case {
    int32_t type, extended;
    uint8_t retryable;
    int32_t code;
    // The newest detail stands first. G is added by reportEngineError, then PS and P by setError,
    // so they read in the opposite order.
    std::string details;
    uint32_t state;
  } cases[] = {
      {-45, 28, 1, -45, "P:-45,PS:28,G:-45", PdmState_RetryableError},
      {-100, 17, 0, -190, "P:-190,PS:17,G:-100", PdmState_FatalError},
      {-70, 2, 0, -190, "P:-190,PS:2,G:-70", PdmState_FatalError},
      {-4, 404, 0, -4, "P:-4,PS:404,G:-4", PdmState_FatalError},
      {-55, 0, 1, -210, "P:-210,PS:0,G:-55", PdmState_RetryableError},
      {0, 0, 1, -210, "P:-210,PS:0,G:0", PdmState_RetryableError},
  };
  for (const Case& c : cases) {
    PackageDownloadManager m;
    Recorder client;
    PdmInitData d = Init(1, "http://h/dir/a.bin", "/x");
    d.intercept = &client;
    ASSERT_EQ(m.initPdmData(d), 0);
    // Gives the adapter the URL that the error must carry later.
    m.getFileDownloader().configure("http://h/dir/a.bin", "/x", "a.bin");
    FETErrorInfo info;
    info.errorType = c.type;
    info.extendedErrorCode = c.extended;
    info.isRetryable = c.retryable;
    // Hands the error to the adapter as an engine event, so the report reads it back through the
    // adapter's getters.
    ASSERT_EQ(m.getFileDownloader().intercept(FET_EVENT_ERROR, &info, sizeof info), 0);
    m.reportEngineError();
    PdmErrorInfo e = m.getError();
    EXPECT_EQ(e.code, c.code) << c.type;
    EXPECT_EQ(e.details, c.details) << c.type;
    EXPECT_EQ(e.retryable, c.retryable) << c.type;
    EXPECT_EQ(e.url, "http://h/dir/a.bin") << c.type;
    EXPECT_EQ(m.getStatus().state, c.state) << c.type;
    EXPECT_EQ(m.getState(), c.state) << c.type;
    // One error must give one event, with the details already complete when the client sees it.
    ASSERT_EQ(client.errors.size(), 1u) << c.type;
    EXPECT_EQ(client.errors[0].details, c.details) << c.type;
  }
  // This message is logged only for a failed rename, so one of the types above has to be that one.
  EXPECT_TRUE(Logged(30, "File already exist. This should not happen because packages is downloaded in new GUID "
                         "folder and file is send by client so should not be there already."));
}

// Without the engine codes there is no PS or G, even though the manager always holds a last
// extended code.
TEST_F(PdmManagerTest, HandlerErrorsCarryOnlyTheirCode) {
  PackageDownloadManager m;
  m.setError(PdmErrorInfo(-230, false, ""), false);
  EXPECT_EQ(m.getError().details, "P:-230");
  EXPECT_EQ(m.getError().url, "");
  EXPECT_EQ(m.getStatus().state, PdmState_FatalError);
}

// Walks each list from end to end, including the empty list of the unknown type 7, for which the
// loop body never runs.
TEST_F(PdmManagerTest, GeneratorAndCursorWalkTheTypesList) {
  struct Case {
    int type;
    std::vector<int> states;
  } cases[] = {{0, {0, 1, 2, 3, 5, 7, 8}}, {1, {5, 6, 8}}, {2, {1, 2, 3, 4, 5, 7, 8}}, {7, {}}};
  for (const Case& c : cases) {
    PackageDownloadManager m;
    m.getData().initData.operationType = c.type;
    PDMWorkflowGenerator g;
    // A marker value: it must survive the refused call with no manager and be replaced by the good
    // one.
    g.states = {42};
    EXPECT_FALSE(g.generate(nullptr));
    EXPECT_EQ(g.states, std::vector<int>{42});
    ASSERT_TRUE(g.generate(&m));
    EXPECT_EQ(g.states, c.states);

    struct Seen : WorkflowManagerBase {
      void handleState(int state, PackageDownloadManager*) override { states.push_back(state); }
      std::vector<int> states;
    } seen;
    WorkflowCursor cursor(&g);
    // No workflow must not look like the end of the list, or a run would count as complete; this
    // holds for the empty list as well.
    EXPECT_FALSE(cursor.step(nullptr, &m));
    int s = -1;
    while (!cursor.step(&seen, &m)) {
      ASSERT_FALSE(cursor.current(s));
      // step() leaves the index alone, so without this the first state would be run forever.
      cursor.advance();
    }
    EXPECT_TRUE(cursor.current(s));
    EXPECT_EQ(seen.states, c.states);
  }
}

// The refused names are compared too, because the output is filled in even when the result is
// false.
TEST_F(PdmManagerTest, FileNameFromUrl) {
  struct Case {
    const char* url;
    const char* name;
    bool ok;
  } cases[] = {
      {"http://h/dir/app.zip", "app.zip", true},
      {"http://h/dir/app.zip?token=1/2", "app.zip", true},
      {"app.zip", "app.zip", true},
      {"http://h/dir/", "", false},
      {"http://h/dir/?x=1", "", false},
      {"http://h/dir/..", "..", false},
      {"http://h/dir/.", ".", false},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(PackageDownloadManager::fileNameFromUrl(c.url, out), c.ok) << c.url;
    EXPECT_EQ(out, c.name) << c.url;
  }
}

// The two parts are simply joined. The base has no slash at its end, so a relative path needs one
// at its front to stay below the folder, while a full URL replaces the base.
TEST_F(PdmManagerTest, RelativePathsArePutAfterTheBaseUrlAsTheyStand) {
  EXPECT_EQ(zentu::PackageDownloadManager::ResolveAgainstBase("http://h/dir", "files/app.zip"),
            "http://h/dirfiles/app.zip");
  EXPECT_EQ(zentu::PackageDownloadManager::ResolveAgainstBase("http://h/dir", "/app.zip"), "http://h/dir/app.zip");
  EXPECT_EQ(zentu::PackageDownloadManager::ResolveAgainstBase("http://h/dir", "https://o/a"), "https://o/a");
}

// The index stays at 0, so an unknown state is not passed over.
TEST_F(PdmManagerTest, UnknownStateOnlyWarns) {
  PackageDownloadManager m;
  PDMWorkflowManager w;
  w.handleState(9, &m);
  EXPECT_TRUE(Logged(40, "Unknown state 9 received by PDM workflow Manager"));
  EXPECT_EQ(m.getCursor().index, 0u);
}

// The same unsigned file passes only when the flag is 0 and the caller lets the flag count; the
// other two combinations look at the file and refuse it.
TEST_F(PdmManagerTest, SignatureFlagIsHonouredOnlyWhenAsked) {
  PackageDownloadManager m;
  m.getData().localPath = root.Path("/tmp/unsigned.bin");
  testing_support::WriteFile(m.getData().localPath, "plain");
  m.getData().initData.verifySignature = 0;
  EXPECT_TRUE(m.validateAssetSignature(true));
  EXPECT_FALSE(m.validateAssetSignature(false));
  m.getData().initData.verifySignature = 1;
  EXPECT_FALSE(m.validateAssetSignature(true));
}

TEST_F(PdmManagerTest, InterfaceCallsAroundTheRun) {
  PdmHandle h = nullptr;
  // Destroying an empty handle is allowed, since deleting a null pointer does nothing.
  destroyPackageDownloadManager(&h);
  EXPECT_EQ(h, nullptr);

  createPackageDownloadManager(&h);
  PdmStatus status;
  // A value that is no default, to show that the call writes over the whole record; the error
  // below is filled for the same reason.
  status.progress = 7;
  getPackageDownloadManagerStatus(&h, &status);
  EXPECT_EQ(status.progress, -1);
  EXPECT_EQ(status.assetSize, 0);
  EXPECT_EQ(status.state, 8u);
  PdmErrorInfo error(5, false, "x");
  error.url = "u";
  getPackageDownloadManagerError(&h, &error);
  EXPECT_EQ(error.code, 0);
  EXPECT_EQ(error.retryable, 1);
  EXPECT_EQ(error.details, "");
  EXPECT_EQ(error.url, "");
  EXPECT_EQ(startPackageDownloadManager(&h), -40);
  // Never initialised nor started: destroy does not wait.
  destroyPackageDownloadManager(&h);
  EXPECT_EQ(h, nullptr);
  // No thread was ever made, so the wait fails at once and the destructor only warns.
  EXPECT_TRUE(Logged(40, "Failed to wait for the thread. Error Code : 0"));

  // Type 2 whose location is missing: no thread.
  createPackageDownloadManager(&h);
  ASSERT_EQ(initPackageDownloadManager(&h, Init(2, "", root.Path("/tmp/missing"), "<m/>")), 0);
  EXPECT_EQ(startPackageDownloadManager(&h), -1);
  EXPECT_TRUE(Logged(10, "operation location does not exist."));
  getPackageDownloadManagerStatus(&h, &status);
  // The folders are prepared before the state is set to running, so a failed set-up leaves it
  // idle.
  EXPECT_EQ(status.state, 8u);
  destroyPackageDownloadManager(&h);

  // A type without a list completes on the first step; a cancel then leaves it so.
  createPackageDownloadManager(&h);
  ASSERT_EQ(initPackageDownloadManager(&h, Init(9, "http://h/x", root.Path("/tmp"))), 0);
  ASSERT_EQ(startPackageDownloadManager(&h), 0);
  // The status still holds 8 from the manager before, so the loop is entered. It gives up after
  // 400 waits of 5 ms, about 2 s.
  for (int i = 0; i < 400 && status.state != 32; ++i) {
    usleep(5000);
    getPackageDownloadManagerStatus(&h, &status);
  }
  EXPECT_EQ(status.state, 32u);
  // Cancelling a finished run is no error and does not turn complete back into idle.
  EXPECT_EQ(h->cancel(), 0);
  EXPECT_TRUE(Logged(10, "PDM is already complete so no need to cancel."));
  EXPECT_EQ(h->getState(), 32u);
  // After completion a new run completes at once.
  EXPECT_EQ(startPackageDownloadManager(&h), 0);
  destroyPackageDownloadManager(&h);
}

// Repeated 20 times because the cancel and the thread's first step race, and one round might miss
// a bad order.
TEST_F(PdmManagerTest, CancelRightAfterStartIsKept) {
  for (int i = 0; i < 20; ++i) {
    PdmHandle h = nullptr;
    createPackageDownloadManager(&h);
    ASSERT_EQ(initPackageDownloadManager(&h, Init(1, "http://127.0.0.1:9/a.bin", root.Path("/tmp/one"))), 0);
    ASSERT_EQ(startPackageDownloadManager(&h), 0);
    // The first run has not ended, so a second start is refused and makes no thread.
    EXPECT_EQ(startPackageDownloadManager(&h), 30);
    EXPECT_EQ(h->cancel(), 0);
    // Four cycles of 5 ms, time enough for the thread to wake and overwrite the idle state if it
    // could.
    usleep(20000);
    EXPECT_EQ(h->getState(), 8u);
    // Cancelled, it may start again; the older thread ends on its own.
    ASSERT_EQ(startPackageDownloadManager(&h), 0);
    // Has to cancel the second run by itself and wait for the threads of both.
    destroyPackageDownloadManager(&h);
  }
}

}  // namespace
