// The optional test hook "HTMLViewTester.dylib": a library a test road lays
// in the maker's folder of the local Application Support (special folder 18)
// to drive the installer's pages. The UI view mediator loads it when it is
// made, only through the checked open (a regular file, no link, owned by
// root or the user the process runs as, neither it nor its folders writable
// by anyone else), and calls its three exports; a missing export skips its
// own call, and results are ignored:
//
//   initializeTester(argc, argv)     when the mediator is made, with the
//                                    process's command line
//   registerHTMLView(name, view)     "main" and "uma" when the main window's
//                                    views exist, "umaType3" for the second
//                                    window's view; the view lives until the
//                                    mediator goes
//   finalizeTester()                 when the mediator goes, before the
//                                    library is unloaded
//
// The views' handles are for the main thread and the calls that say they
// may come from any thread (ui/html_view.h).
#pragma once

class HtmlView;

inline constexpr char kHtmlViewTesterFileName[] = "HTMLViewTester.dylib";
inline constexpr char kInitializeTesterExport[] = "initializeTester";
inline constexpr char kRegisterHtmlViewExport[] = "registerHTMLView";
inline constexpr char kFinalizeTesterExport[] = "finalizeTester";

extern "C" {
typedef int (*InitializeTesterFn)(int argc, const char* const* argv);
typedef int (*RegisterHtmlViewFn)(const char* name, HtmlView* view);
typedef int (*FinalizeTesterFn)(void);
}
