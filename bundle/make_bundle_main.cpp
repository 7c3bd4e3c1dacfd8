// Assembles the bundle's resources into a build folder:
//   kiv-make-bundle <source folder> <resources folder>
// The pages, styles, scripts, configuration and window description are
// copied as they are; the dictionaries, kept as UTF-8 in the source, are
// written as UTF-16 little-endian with a byte-order mark, as the installer
// reads them; the application icon is drawn with cairo.
#include <cairo.h>
#include <iconv.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Copied byte for byte to the same names at the top of the resources folder; main stops at the
// first one it cannot copy, so a name listed here must exist in the source folder.
constexpr const char* kCopied[] = {"config.xml", "main.html", "main.css", "main.js", "main.ui"};
constexpr int kIconSize = 256;

bool ReadAll(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Opening is not tested on its own: a stream that failed to open ignores the write and still
// reports failure at the flush. Flushing before the return matters, because an error met only in
// the destructor, such as a full disk, would be lost.
bool WriteAll(const fs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out.flush());
}

// UTF-8 to UTF-16LE with a byte-order mark; false on text that is not UTF-8.
bool Utf16WithMark(const std::string& in, std::string& out) {
  iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  // One UTF-8 byte gives at most two bytes of UTF-16, so four per byte always suffice and a single
  // iconv call can take the whole text. The extra 4 keep the buffer from being empty for an empty
  // file.
  std::vector<char> buffer(in.size() * 4 + 4);
  char* from = const_cast<char*>(in.data());
  size_t fromLeft = in.size();
  char* to = buffer.data();
  size_t toLeft = buffer.size();
  bool ok = iconv(cd, &from, &fromLeft, &to, &toLeft) != static_cast<size_t>(-1) && fromLeft == 0;
  iconv_close(cd);
  // iconv writes no mark when the byte order is named in the encoding, so it is put in front here:
  // "A" becomes FF FE 41 00. On failure `out` holds only the part converted so far, so callers
  // must look at the result first.
  out = "\xFF\xFE" + std::string(buffer.data(), to);
  return ok;
}

// Only builds the path; the caller fills it. The arcs run clockwise from the top right corner and
// cairo joins them with the straight sides. The new sub-path keeps a line from being drawn from an
// earlier current point.
void RoundedRectangle(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// A rounded tile in the installer's blue with a white arrow into a tray.
bool DrawIcon(const fs::path& path) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kIconSize, kIconSize);
  cairo_t* cr = cairo_create(surface);
  // All coordinates below are in a 256-unit square. At size 256 the factor is 1; a size of 512
  // would give 2 and scale the whole drawing, line widths included.
  const double s = kIconSize / 256.0;
  cairo_scale(cr, s, s);

  RoundedRectangle(cr, 8, 8, 240, 240, 52);
  cairo_pattern_t* fill = cairo_pattern_create_linear(8, 8, 248, 248);
  cairo_pattern_add_color_stop_rgb(fill, 0, 0.25, 0.52, 0.96);
  cairo_pattern_add_color_stop_rgb(fill, 1, 0.40, 0.24, 0.82);
  cairo_set_source(cr, fill);
  cairo_fill(cr);
  cairo_pattern_destroy(fill);

  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_set_line_width(cr, 18);
  cairo_move_to(cr, 128, 52);
  cairo_line_to(cr, 128, 132);
  cairo_stroke(cr);
  cairo_move_to(cr, 84, 112);
  cairo_line_to(cr, 128, 160);
  cairo_line_to(cr, 172, 112);
  cairo_close_path(cr);
  // Keeps the path so the stroke below can outline the same triangle, which rounds its corners.
  cairo_fill_preserve(cr);
  cairo_set_line_width(cr, 8);
  cairo_stroke(cr);

  cairo_set_line_width(cr, 16);
  cairo_move_to(cr, 62, 150);
  cairo_line_to(cr, 62, 184);
  // The negative direction takes the short quarter turn from (62,184) to (82,204); cairo_arc would
  // go the long way round.
  cairo_arc_negative(cr, 82, 184, 20, M_PI, M_PI / 2);
  cairo_line_to(cr, 174, 204);
  cairo_arc_negative(cr, 174, 184, 20, M_PI / 2, 0);
  cairo_line_to(cr, 194, 150);
  cairo_stroke(cr);

  cairo_destroy(cr);
  bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return ok;
}

int Fail(const std::string& what) {
  fprintf(stderr, "kiv-make-bundle: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Fail("usage: kiv-make-bundle <source folder> <resources folder>");
  const fs::path source = argv[1];
  const fs::path out = argv[2];
  std::error_code ec;
  // Deletes everything in the resources folder, so files dropped from the source do not linger and
  // copy_file below meets no existing targets. A folder that does not exist yet is no error.
  fs::remove_all(out, ec);
  if (ec) return Fail("cannot clear " + out.string() + ": " + ec.message());
  fs::create_directories(out / "Dictionary", ec);
  if (ec) return Fail("cannot make " + out.string() + ": " + ec.message());

  for (const char* name : kCopied) {
    fs::copy_file(source / name, out / name, ec);
    if (ec) return Fail(std::string("cannot copy ") + name + ": " + ec.message());
  }

  std::vector<fs::path> dictionaries;
  // If the folder cannot be opened, the iterator equals the end and the loop is skipped; `ec` is
  // looked at after it.
  for (const auto& entry : fs::directory_iterator(source / "Dictionary", ec)) {
    if (entry.path().extension() == ".json") dictionaries.push_back(entry.path());
  }
  if (ec || dictionaries.empty()) return Fail("no dictionaries in " + (source / "Dictionary").string());
  for (const fs::path& path : dictionaries) {
    std::string text, wide;
    if (!ReadAll(path, text)) return Fail("cannot read " + path.string());
    if (!Utf16WithMark(text, wide)) return Fail(path.string() + " is not UTF-8");
    if (!WriteAll(out / "Dictionary" / path.filename(), wide)) return Fail("cannot write " + path.filename().string());
  }

  if (!DrawIcon(out / "AppIcon.png")) return Fail("cannot draw AppIcon.png");
  return 0;
}
