// Build tool: turns a manual kept as plain text in the tree into a small PDF (A4 pages,
// the first line as the title, the rest in Courier, wrapped and paged). Only ASCII
// is drawn; other characters print as "?".
//
//   make_manual input.txt output.pdf
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// In PDF points, with the origin at the bottom left corner of the page, so y shrinks down the
// page.
constexpr int kPageWidth = 595, kPageHeight = 842, kMargin = 56;
constexpr int kFontSize = 10, kLineHeight = 13, kTitleSize = 16;
// A Courier character is 0.6 of the font size wide, 6 points here: 80 columns take 480 of the 483
// points between the margins.
constexpr size_t kColumns = 80;

// Brackets and backslashes would end or alter a PDF string, so they get a backslash. The work is
// done byte by byte: a character of three UTF-8 bytes becomes three "?", and a tab becomes one.
std::string Escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  }
  return out;
}

// Returns at least one piece, so a blank line in the text stays a blank line.
std::vector<std::string> Wrap(const std::string& line) {
  std::vector<std::string> out;
  std::string rest = line;
  while (rest.size() > kColumns) {
    // The search includes index 80, so a piece may fill all 80 columns. With no space, or only one
    // at the start, it cuts hard: 200 letters give 80, 80 and 40.
    size_t cut = rest.rfind(' ', kColumns);
    if (cut == std::string::npos || cut == 0) cut = kColumns;
    out.push_back(rest.substr(0, cut));
    // Drops just the space at the cut; a hard cut loses nothing.
    rest = rest.substr(cut + (rest[cut] == ' ' ? 1 : 0));
  }
  out.push_back(rest);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: make_manual input.txt output.pdf\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << "make_manual: cannot read " << argv[1] << "\n";
    return 1;
  }
  std::string title, line;
  std::getline(in, title);
  std::vector<std::string> lines;
  while (std::getline(in, line)) {
    // With CRLF line ends the CR would otherwise be drawn as "?".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    for (auto& w : Wrap(line)) lines.push_back(w);
  }
  // (842 - 112 - 26) / 13 gives 54 lines; the 26 points are the title's share.
  const int perPage = (kPageHeight - 2 * kMargin - 2 * kLineHeight) / kLineHeight;
  std::vector<std::string> pages;
  // pages.empty() grants one pass to a text without a body, so there is a page with the title.
  for (size_t i = 0; i < lines.size() || pages.empty(); i += static_cast<size_t>(perPage)) {
    std::ostringstream c;
    int y = kPageHeight - kMargin;
    c << "BT /F2 " << kTitleSize << " Tf " << kMargin << " " << y << " Td (" << Escape(title) << ") Tj ET\n";
    y -= 2 * kLineHeight;
    c << "BT /F1 " << kFontSize << " Tf " << kLineHeight << " TL " << kMargin << " " << y << " Td\n";
    for (size_t k = i; k < lines.size() && k < i + static_cast<size_t>(perPage); ++k)
      c << "(" << Escape(lines[k]) << ") Tj T*\n";
    c << "ET\n";
    pages.push_back(c.str());
    if (lines.empty()) break;
  }

  // Objects: 1 catalog, 2 page tree, 3 Courier, 4 Helvetica-Bold, then page and content pairs.
  std::vector<std::string> objects;
  std::string kids;
  // Page p is object 5 + 2p and its content 6 + 2p, so three pages are 5, 7 and 9. The numbers
  // come from the order of the push_back calls below, which must not change alone.
  for (size_t p = 0; p < pages.size(); ++p) kids += std::to_string(5 + 2 * p) + " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold >>");
  for (size_t p = 0; p < pages.size(); ++p) {
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(kPageWidth) + " " +
                      std::to_string(kPageHeight) + "] /Resources << /Font << /F1 3 0 R /F2 4 0 R >> >> /Contents " +
                      std::to_string(6 + 2 * p) + " 0 R >>");
    objects.push_back("<< /Length " + std::to_string(pages[p].size()) + " >>\nstream\n" + pages[p] + "endstream");
  }
  std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, so it points at the object's first byte.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char row[24];
    // Each row must be exactly 20 bytes, the space before the newline included, because readers
    // compute a row's place.
    std::snprintf(row, sizeof row, "%010zu 00000 n \n", off);
    pdf += row;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  // Binary, because translated line ends would shift the offsets.
  std::ofstream out(argv[2], std::ios::binary);
  out << pdf;
  if (!out) {
    std::cerr << "make_manual: cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
