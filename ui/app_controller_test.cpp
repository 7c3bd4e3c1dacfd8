// The UI process's application under Xvfb: the real windows from a test
// bundle's "main.ui", the mediator, a workflow with recorders, and the
// fake tester library in special folder 18. The test thread runs the
// main loop; a driver thread works the windows through the main thread as a
// user (and the road's driver) would.
#include "ui/app_controller.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/application_context.h"
#include "core/base/context_factories.h"
#include "core/entry_test_support.h"
#include "core/helper_tool_communicator.h"
#include "core/program_hooks.h"
#include "core/workflow_manager.h"
#include "core/workflow_test_support.h"
#include "platform/child_process.h"
#include "services/tlm_wrapper.h"
#include "testing/fake_journal.h"
#include "testing/temp_root.h"
#include "testing/test_bundle.h"
#include "ui/gui_test_support.h"
#include "ui/html_view.h"
#include "ui/main_thread.h"
#include "ui/user_interface_factory.h"
#include "ui/view_mediator_ui.h"
#include "ui/window_helpers.h"
#include "util/path_utils.h"

namespace {

using core_test::WaitFor;
using testing_support::TempRoot;
using testing_support::TestBundle;
using testing_support::Utf16WithMark;

// The windows and menu bar, with the ids and titles of the installer's
// bundle.
constexpr char kInterface[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<interface>
  <requires lib="gtk+" version="3.20"/>
  <object class="GtkAccelGroup" id="accelGroup"/>
  <object class="GtkWindow" id="mainWindow">
    <property name="title">Installer</property>
    <property name="default-width">640</property>
    <property name="default-height">480</property>
    <accel-groups><group name="accelGroup"/></accel-groups>
    <child>
      <object class="GtkBox" id="mainBox">
        <property name="visible">True</property>
        <property name="orientation">vertical</property>
        <child>
          <object class="GtkMenuBar" id="mainMenu">
            <property name="visible">True</property>
            <child>
              <object class="GtkMenuItem" id="installerMenuItem">
                <property name="visible">True</property>
                <property name="label">Installer</property>
                <child type="submenu">
                  <object class="GtkMenu" id="installerMenu">
                    <property name="visible">True</property>
                    <child>
                      <object class="GtkMenuItem" id="quitMenuItem">
                        <property name="visible">True</property>
                        <property name="label">Quit Installer</property>
                      </object>
                    </child>
                  </object>
                </child>
              </object>
            </child>
          </object>
          <packing><property name="expand">False</property></packing>
        </child>
        <child>
          <object class="GtkBox" id="mainView">
            <property name="visible">True</property>
            <property name="orientation">vertical</property>
          </object>
          <packing><property name="expand">True</property></packing>
        </child>
      </object>
    </child>
  </object>
  <object class="GtkWindow" id="umaType3Window">
    <property name="title">Sign in</property>
    <property name="default-width">400</property>
    <property name="default-height">500</property>
    <child>
      <object class="GtkBox" id="umaType3MainView">
        <property name="visible">True</property>
      </object>
    </child>
  </object>
</interface>
)";

// Keeps what native code sent it, and reports ready at once.
constexpr char kPage[] = R"P(<!doctype html><html><body style="margin:0;background:#2a7f62">
<button id="no" onclick="JSObject.messageFromHtml('quitConfirmationNoClicked', '')">No</button>
<script>
var received = [];
function messageFromNative(name, data) { received.push(name); }
JSObject.messageFromHtml('documentReady', '');
</script></body></html>)P";

constexpr char kDictionary[] = R"({
  "WindowTitle": {"message": "{0} Setup"},
  "MenuInstaller": {"message": "{0}"},
  "MenuQuit Installer": {"message": "Quit {0}"}
})";

constexpr char kConfig[] = "<config><productName>Photo Pro</productName><sapCode>TEST</sapCode></config>";

// A bundle with the page, the dictionary, the configuration and the
// interface (unless told otherwise), and the tester library in special
// folder 18.
struct AppWorld {
  explicit AppWorld(const char* interface = kInterface)
      : root(core_test::WorkflowSettings({{"fake.tester.journal", "/dev/null"}})), bundle(root) {
    journal = root.dir() + "/tester.jsonl";
    root.Set("fake.tester.journal", journal);
    if (interface != nullptr) bundle.Add("main.ui", interface);
    bundle.Add("main.html", kPage);
    bundle.Add("config.xml", kConfig);
    bundle.Add("Dictionary/en_US.json", Utf16WithMark(kDictionary));
    const std::string folder = root.Path("/Library/Application Support/Zentu");
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(KIV_FAKE_HTML_VIEW_TESTER, folder + "/HTMLViewTester.dylib");
  }
  std::vector<nlohmann::json> Journal() const { return testing_support::ReadJournal(journal); }
  // The address the tester was given for the view of that name.
  HtmlView* RegisteredView(const std::string& name) const {
    for (const nlohmann::json& entry : Journal()) {
      if (entry.value("call", "") == "registerHTMLView" && entry.value("name", "") == name) {
        return reinterpret_cast<HtmlView*>(std::stoull(entry.value("view", "0"), nullptr, 16));
      }
    }
    return nullptr;
  }
  std::string LogText() const {
    std::string home;
    PathUtils::GetSpecialFolderPath(9, home);
    return testing_support::ReadFile(home + "/Library/Logs/Pexora/ZPX/KIV.log");
  }

  TempRoot root;
  TestBundle bundle;
  std::string journal;
};

// Runs on the main thread, waiting; false once the loop has ended.
template <class F>
bool OnMain(F f) {
  return ui::MainThread::Call(f);
}

// Returns once the main loop has run the idle work queued so far (a
// window's close request is such work).
bool AfterIdleWork() {
  return ui::MainThread::Await([](std::function<void()> done) {
    g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer data) -> gboolean {
          auto* call = static_cast<std::function<void()>*>(data);
          (*call)();
          delete call;
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(done)), nullptr);
  });
}

GtkWidget* Object(const char* id) {
  return GTK_WIDGET(AppController::current()->interfaceObject(id));
}

std::string Label(const char* id) { return gtk_menu_item_get_label(GTK_MENU_ITEM(Object(id))); }

bool Visible(const char* id) { return gtk_widget_get_visible(Object(id)); }

// What the main page received from native code, in order.
std::string Received(HtmlView* view) {
  std::string out;
  view->executeScript("received.join(',')", 0, out);
  return out;
}

bool Contains(const std::string& list, const std::string& name) {
  return ("," + list + ",").find("," + name + ",") != std::string::npos;
}

// The colour at the middle of a PNG, as 0xRRGGBB.
int MiddlePixel(const std::string& png, int* width) {
  cairo_surface_t* image = cairo_image_surface_create_from_png(png.c_str());
  int color = -1;
  if (cairo_surface_status(image) == CAIRO_STATUS_SUCCESS) {
    cairo_surface_flush(image);
    *width = cairo_image_surface_get_width(image);
    int x = *width / 2, y = cairo_image_surface_get_height(image) / 2;
    auto* row = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(image) +
                                            y * cairo_image_surface_get_stride(image));
    color = static_cast<int>(row[x] & 0xFFFFFF);
  }
  cairo_surface_destroy(image);
  return color;
}

class AppControllerGui : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ui_test_display()) GTEST_SKIP() << "no display";
    TLMWrapper::resetForTesting();
    ContextFactories factories;
    factories.workflowManager.make = [this] {
      auto* workflow = new WorkflowManager;
      ops_ = std::make_unique<core_test::RecordingOperations>(*workflow);
      return workflow;
    };
    factories.workflowManager.destroy = [](WorkflowManager* workflow) { delete workflow; };
    factories.makeViewMediator = [](bool, int argc, const char* const* argv) -> ViewMediatorBase* {
      return new ViewMediatorUI(argc, argv);
    };
    factories.destroyViewMediator = [this](ViewMediatorBase* mediator) {
      delete mediator;
      mediatorDestroyed_ = true;
    };
    factories.releaseAnalytics = [] { TLMWrapper::releaseInstance(); };
    factories_ = std::make_unique<core_test::ScopedContextFactories>(std::move(factories));
    // The program's registration, for its bring-to-front hook.
    ContextFactories unused;
    ProgramHooks hooks;
    registerUserInterface(unused, hooks);
  }
  void TearDown() override {
    HelperToolCommunicator::setBringToFrontFunction({});
    ApplicationContext::destroy();
    ops_.reset();
    factories_.reset();
  }
  static bool ui_test_display() { return std::getenv("DISPLAY") != nullptr; }

  std::unique_ptr<core_test::ScopedContextFactories> factories_;
  std::unique_ptr<core_test::RecordingOperations> ops_;
  std::atomic<bool> mediatorDestroyed_{false};
};

TEST_F(AppControllerGui, OnlyTheEndStateQuitsAndTheContextGoesAfterTheLoop) {
  AppWorld app;
  const char* argv[] = {"Install", "--locale=en_US"};
  ApplicationContext* context = ApplicationContext::getInstance();
  context->init(2, argv);
  context->initMessageGateway(2, argv);
  ASSERT_TRUE(context->isTestWorkflow);
  WorkflowManager* workflow = context->workflowManager;
  auto* mediator = dynamic_cast<ViewMediatorUI*>(context->viewMediator);
  ASSERT_NE(mediator, nullptr);
  auto action = [workflow] { return workflow->uiStateSnapshot().uiAction; };
  const std::string png = app.root.dir() + "/main-view.png";

  std::atomic<bool> loopEnded{false};
  std::thread driver([&] {
    auto steps = [&]() -> bool {
      // The launch made both views and handed them to the tester.
      if (!WaitFor([&] { return app.RegisteredView("uma") != nullptr; })) return false;
      HtmlView* main = app.RegisteredView("main");
      GtkWindow* window = getMainWindow();
      EXPECT_NE(window, nullptr);

      // The page's documentReady: the window shows its title and localised
      // menus, and the workflow waits at the welcome.
      EXPECT_TRUE(WaitFor([&] {
        bool shown = false;
        OnMain([&] { shown = gtk_widget_get_visible(GTK_WIDGET(window)) &&
                             std::string(gtk_window_get_title(window)) == "Photo Pro Setup"; });
        return shown;
      }));
      OnMain([&] {
        EXPECT_EQ(Label("installerMenuItem"), "Photo Pro");
        EXPECT_EQ(Label("quitMenuItem"), "Quit Photo Pro");
      });
      EXPECT_TRUE(WaitFor([&] { return workflow->getState() == WFState_WaitWelcome; }));
      EXPECT_TRUE(WaitFor([&] { return Contains(Received(main), "showWelcomeScreen"); })) << Received(main);
      EXPECT_TRUE(Contains(Received(main), "initialize"));

      // The road's driver: a snapshot through the web view, and a click.
      EXPECT_TRUE(ui_test::SaveSnapshot(main, png));
      int width = 0;
      EXPECT_EQ(MiddlePixel(png, &width), 0x2a7f62);
      EXPECT_GE(width, 400);
      std::string clicked;
      EXPECT_TRUE(main->executeScript("document.getElementById('no').click(); 'clicked'", 0, clicked));
      EXPECT_EQ(clicked, "clicked");
      EXPECT_TRUE(WaitFor([&] { return action() == UIAction_QuitDeclined; }));

      // Closing the window, the Quit item and Ctrl+Q ask the workflow; the
      // window stays.
      struct Request {
        const char* name;
        std::function<void()> run;
      } requests[] = {
          {"close", [&] { gtk_window_close(window); }},
          {"Quit", [&] { gtk_menu_item_activate(GTK_MENU_ITEM(Object("quitMenuItem"))); }},
          {"Ctrl+Q", [&] { EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(window), GDK_KEY_q, GDK_CONTROL_MASK)); }},
      };
      for (const Request& r : requests) {
        SCOPED_TRACE(r.name);
        workflow->setCurrentUIAction(UIAction_None);
        OnMain(r.run);
        EXPECT_TRUE(WaitFor([&] { return action() == UIAction_Cancel; }));
        OnMain([&] { EXPECT_TRUE(Visible("mainWindow")); });
      }

      // With the close button disabled a close does nothing.
      mediator->updateCancelButtonState(false);
      EXPECT_TRUE(WaitFor([&] {
        bool disabled = false;
        OnMain([&] { disabled = !isWindowCloseButtonEnabled(window); });
        return disabled;
      }));
      workflow->setCurrentUIAction(UIAction_None);
      OnMain([&] { gtk_window_close(window); });
      EXPECT_TRUE(AfterIdleWork());  // the close request has been handled
      EXPECT_EQ(action(), UIAction_None);
      OnMain([&] { EXPECT_TRUE(Visible("mainWindow")); });
      EXPECT_TRUE(Contains(Received(main), "updateCancelButtonState"));
      mediator->updateCancelButtonState(true);

      // The helper tool's bring-to-front, before its prompt, raises the
      // main window from wherever it is.
      OnMain([&] { gtk_widget_hide(GTK_WIDGET(window)); });
      HelperToolCommunicator::bringToFront();
      OnMain([&] { EXPECT_TRUE(Visible("mainWindow")); });

      // The second window: shown in place of the main one; its close brings
      // the main window back with the spinner and a fresh sign-in page.
      OnMain([] { AppController::current()->showUmaType3Window(); });
      OnMain([&] {
        EXPECT_TRUE(Visible("umaType3Window"));
        EXPECT_FALSE(Visible("mainWindow"));
      });
      OnMain([] { gtk_window_close(GTK_WINDOW(Object("umaType3Window"))); });
      EXPECT_TRUE(WaitFor([&] {
        bool back = false;
        OnMain([&] { back = !Visible("umaType3Window") && Visible("mainWindow"); });
        return back;
      }));
      EXPECT_TRUE(WaitFor([&] { return Contains(Received(main), "showSpinnerScreen"); }));
      int32_t state = workflow->getState();
      EXPECT_TRUE(state == WFState_ShowSignIn || state == WFState_WaitSignIn) << std::hex << state;

      // Shown again: the menu is localised again from its localised titles,
      // which the dictionary does not hold.
      mediator->showWindow("Again");
      OnMain([&] {
        EXPECT_STREQ(gtk_window_get_title(window), "Again");
        EXPECT_EQ(Label("quitMenuItem"), "Quit Photo Pro");
      });

      // The end state: the workflow's end step hides the window and quits.
      workflow->setState(WFState_End);
      return true;
    };
    steps();
    if (!WaitFor([&] { return loopEnded.load(); }, std::chrono::seconds(30))) {
      ADD_FAILURE() << "the application did not end";
      ui::MainThread::Post([] { gtk_main_quit(); });
    }
  });
  int result = runApplicationMain();
  loopEnded = true;
  driver.join();

  EXPECT_EQ(result, 0);
  EXPECT_TRUE(mediatorDestroyed_.load());
  EXPECT_EQ(getMainWindow(), nullptr);
  std::vector<nlohmann::json> journal = app.Journal();
  ASSERT_EQ(testing_support::JournalCalls(journal),
            (std::vector<std::string>{"initializeTester", "registerHTMLView", "registerHTMLView", "finalizeTester"}));
  EXPECT_EQ(journal[0]["argv"], nlohmann::json::array({"Install", "--locale=en_US"}));
  EXPECT_EQ(journal[1]["name"], "main");
  EXPECT_EQ(journal[2]["name"], "uma");
  ASSERT_NE(ops_, nullptr);
  EXPECT_EQ(ops_->count("releaseWorkflowLocks"), 1);
}

TEST(AppControllerInterfaceGui, TheInstallersOwnInterfaceFileHoldsWhatTheApplicationNeeds) {
  if (!ui_test::StartGtk()) GTEST_SKIP() << "no display";
  TempRoot root;
  TestBundle bundle(root);
  bundle.Add("main.ui", testing_support::ReadFile(std::string(KIV_BUNDLE_RESOURCES) + "/main.ui"));
  AppController app;
  ASSERT_TRUE(app.loadInterface());
  gtk_widget_show(GTK_WIDGET(app.window()));
  // Ctrl+Q reaches Quit (which, with no workflow here, does nothing more).
  EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(app.window()), GDK_KEY_q, GDK_CONTROL_MASK));
  ApplicationContext::destroy();
}

// The UI process as a program of its own (the entry with only the UI).
struct Probe {
  explicit Probe(bool withDisplay) {
    EXPECT_TRUE(platform::ForkExec(
        [withDisplay] {
          if (!withDisplay) {
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
          }
          const char* argv[] = {KIV_UI_APP_PROBE, nullptr};
          execv(argv[0], const_cast<char**>(argv));
          _exit(127);
        },
        &pid));
  }
  ~Probe() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      platform::WaitChild(pid, nullptr);
    }
  }
  // The wait status once it ended (-1: still running after the limit).
  int Wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
    int status = 0;
    if (!WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit)) return -1;
    pid = -1;
    return status;
  }
  pid_t pid = -1;
};

TEST(AppControllerProcessGui, WithoutADisplayOrAUsableInterfaceTheProcessLogsAndEndsWithOne) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display";
  std::string noSecondWindow = kInterface;
  noSecondWindow.erase(noSecondWindow.find("  <object class=\"GtkWindow\" id=\"umaType3Window\">"),
                       noSecondWindow.find("</interface>") - noSecondWindow.find("  <object class=\"GtkWindow\" id=\"umaType3Window\">"));
  struct Case {
    const char* name;
    bool withDisplay;
    const char* interface;
    const char* logged;
  } cases[] = {
      {"no display", false, kInterface, "No display to show the installer's window on."},
      {"no interface file", true, nullptr, "The interface file main.ui is missing from the bundle."},
      {"an interface file that is no XML", true, "<interface><object class=\"GtkWindow\"></interface>",
       "Failed to load the interface file"},
      {"an interface file cut short", true, "<interface><object class=\"GtkWindow\" id=\"mainWindow\">",
       "has no mainWindow of the right kind."},
      {"no second window", true, noSecondWindow.c_str(), "has no umaType3Window of the right kind."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppWorld app(c.interface);
    Probe probe(c.withDisplay);
    int status = probe.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(app.LogText().find(c.logged), std::string::npos) << app.LogText();
  }
}

TEST(AppControllerProcessGui, SigtermEndsTheProcessAsNoQuitRequest) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display";
  AppWorld app;
  Probe probe(true);
  ASSERT_TRUE(WaitFor([&] { return app.RegisteredView("main") != nullptr; }));
  ASSERT_EQ(kill(probe.pid, SIGTERM), 0);
  int status = probe.Wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
