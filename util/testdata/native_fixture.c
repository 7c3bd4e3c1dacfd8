/* A small shared library for the loader and library-version tests. It carries
   its version the way our libraries do: a property list in a section named
   __info_plist. */
__attribute__((section("__info_plist"), used)) static const char kInfoPlist[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\"><dict>"
    "<key>CFBundleIdentifier</key><string>com.example.fixture</string>"
    "<key>CFBundleVersion</key><string>7.2.19.4</string>"
    "</dict></plist>\n";

int kiv_fixture_answer(void) { return 42; }
