// A one-page invoice on the 241 x 140 mm form as a PDF (the standard fonts, ruled table),
// for the printer application's tests and benchmarks: what a shop's invoicing program
// prints.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace kp_test {

// `ruled`: the table's lines are printed too (else the form has them pre-printed).
inline std::string InvoicePdf(bool ruled = true) {
  // 241 x 140 mm in points.
  const int w = 683, h = 397;
  // Content stream of the page, built up in drawing order. PDF coordinates start at the bottom
  // left, so y falls as the text moves down the form.
  std::string s = "BT /F1 14 Tf 40 360 Td (NORVIK TRADING CO. - INVOICE) Tj ET\n";
  auto text = [&](int x, int y, int size, const std::string& t) {
    // `t` goes into a PDF literal string unescaped, so it must not hold a backslash or an
    // unbalanced parenthesis.
    s += "BT /F2 " + std::to_string(size) + " Tf " + std::to_string(x) + " " + std::to_string(y) + " Td (" + t +
         ") Tj ET\n";
  };
  text(40, 340, 9, "Customer: Harbour Street Hardware, 12 Harbour Street, 4010 Lindvik");
  text(40, 328, 9, "Invoice no. 2026-001872    Date 2026-12-18    Terms: 30 days net");
  const char* items[] = {"Hinges, brass, 75 mm",      "Wood screws 4 x 40, box of 200", "Wall plugs 8 mm, 100",
                         "Door handle set, steel",    "Hex bolts M8 x 60, 50",         "Padlock 40 mm",
                         "Sandpaper P120, 10 sheets", "Masking tape 25 mm"};
  const int top = 305, row = 18;
  s += "0.6 w\n";
  // Ten rules bound nine rows, the heading and eight items: y runs from 305 down to 305 - 9 * 18 =
  // 143.
  for (int i = 0; ruled && i <= 9; ++i)
    s += "40 " + std::to_string(top - i * row) + " m 640 " + std::to_string(top - i * row) + " l S\n";
  for (int x : {40, 90, 420, 520, 640})
    if (ruled)
      s += std::to_string(x) + " " + std::to_string(top) + " m " + std::to_string(x) + " " + std::to_string(top - 9 * row) +
         " l S\n";
  text(45, top - 13, 9, "Qty");
  text(95, top - 13, 9, "Article");
  text(425, top - 13, 9, "Unit price");
  text(525, top - 13, 9, "Amount");
  for (int i = 0; i < 8; ++i) {
    // The + 1 skips the heading row and 13 drops to the baseline: item 0 sits at 305 - 18 - 13 =
    // 274, item 7 at 148, just above the bottom rule.
    const int y = top - (i + 1) * row - 13;
    char qty[8], unit[16], amount[16];
    std::snprintf(qty, sizeof qty, "%d", 2 + i * 3);
    std::snprintf(unit, sizeof unit, "%d.%02d", 3 + i * 4, (i * 37) % 100);
    std::snprintf(amount, sizeof amount, "%d.%02d", (3 + i * 4) * (2 + i * 3), (i * 37 * (2 + i * 3)) % 100);
    text(45, y, 9, qty);
    text(95, y, 9, items[i]);
    text(425, y, 9, unit);
    text(525, y, 9, amount);
  }
  text(420, top - 9 * row - 20, 11, "Total due:  1 284.50");
  text(40, 20, 8, "Bank giro 5521-0934. Thank you for your business.");

  // Position decides the object number (index + 1), so reordering breaks references such as "4 0
  // R". `s` must be complete here, since its size becomes /Length; its final newline puts
  // endstream on its own line.
  std::vector<std::string> objs = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(w) + " " + std::to_string(h) +
          "] /Resources << /Font << /F1 5 0 R /F2 6 0 R >> >> /Contents 4 0 R >>",
      "<< /Length " + std::to_string(s.size()) + " >>\nstream\n" + s + "endstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objs.size(); ++i) {
    // Taken before the object is appended, so it is the byte position of its "N 0 obj"; the first
    // is 9, the length of the header line.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t o : offsets) {
    // A cross-reference entry must be exactly 20 bytes, hence the space before the newline; with
    // the terminator it needs 21.
    char line[24];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    pdf += line;
  }
  // /Size counts the free entry 0 too, so six objects give 7.
  pdf += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

}  // namespace kp_test
