// korprn_stubgen: writes the Python module's member table (_members.py) and its type stubs
// (__init__.pyi) from the component's own dispatch table, at build time, so that the
// Python class, its docstrings and the stubs always match the component they are built
// with. The component is created in a simulated machine without printers: nothing real is
// touched.
//
//   korprn_stubgen LIBKORPRN TEMPLATE.pyi.in OUTDIR
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "apps/korprn/member_notes.h"
#include "component/automation/activation.h"
#include "component/automation/autom.h"
#include "component/automation/typeinfo.h"
#include "component/automation/variant.h"
#include "platform/sim/sim_world.h"
#include "platform/text.h"
#include "platform/world.h"

using namespace autom;

namespace {

std::string Narrow(const std::u16string& s) { return plat::Utf16ToUtf8(s); }

// A Python string literal (double quotes, escapes for what needs them).
std::string Lit(const std::string& s) {
  // Bytes are read as unsigned, so UTF-8 bytes of 0x80 and above don't count as control characters
  // and pass through unchanged. A quote becomes \" and a tab becomes \x09.
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '\\' || c == '"') out += std::string("\\") + static_cast<char>(c);
    else if (c == '\n') out += "\\n";
    else if (c < 0x20) {
      // The escape takes four characters and a terminator, so eight bytes are enough.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else out += static_cast<char>(c);
  }
  return out + "\"";
}

// Maps a component type to its Python annotation. All integer widths collapse into int, and a type
// without a case of its own falls through to Any, which accepts every value.
std::string PyType(VarType t) {
  switch (t) {
    case VarType::I1: case VarType::I2: case VarType::I4: case VarType::I8:
    case VarType::UI1: case VarType::UI2: case VarType::UI4: case VarType::UI8:
    case VarType::Error: return "int";
    case VarType::R8: return "float";
    case VarType::Bool: return "bool";
    case VarType::Bstr: return "str";
    case VarType::ArrayOfVariant: return "list[Any]";
    case VarType::Empty: case VarType::Null: return "None";
    case VarType::Variant: break;
  }
  return "Any";
}

// The docstring of a member: its signature with the component's types, what it does.
std::string Doc(const FuncDesc& f, const std::string& shown) {
  std::string d = shown;
  // A member without a note gets just its signature and dispid.
  if (const char* note = korprn::MemberNote(Narrow(f.name))) {
    std::string n = note;
    // Joins the wrapped lines of a note: the seven characters replaced are the newline and the six
    // spaces of indentation after it. Each pass removes one newline, so the loop ends.
    for (size_t at; (at = n.find("\n      ")) != std::string::npos;) n.replace(at, 7, " ");
    d += "\n\n" + n + ".";
  }
  return d + "  [dispid " + std::to_string(f.dispid) + "]";
}

std::string Indent(const std::string& text, const std::string& pad) {
  std::string out;
  std::istringstream in(text);
  // Empty lines get no padding, which avoids trailing blanks. The last line gets a newline even if
  // the text had none.
  for (std::string line; std::getline(in, line);) out += line.empty() ? "\n" : pad + line + "\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: korprn_stubgen LIBKORPRN TEMPLATE OUTDIR\n";
    return 2;
  }
  const std::string library = argv[1], templ = argv[2], outDir = argv[3];
  // Must come before the library is loaded and the object created, so that both already find the
  // simulated machine.
  plat::SelectWorld(std::make_unique<plat::sim::SimWorld>());
  int rc = 0;
  {
    // The object pointer lives in this inner block so that it is released before UnloadServers
    // runs below.
    ServerModule* m = nullptr;
    std::string error;
    HRESULT hr = LoadServer(library, &m, &error);
    // From here each step runs only if the ones before it succeeded, so hr still holds the first
    // failure when it is reported.
    if (Succeeded(hr)) hr = m->Register();
    Guid clsid;
    if (Succeeded(hr)) hr = CLSIDFromProgID(u"KorPrn.PrnCtrl", &clsid);
    ComPtr<IDispatch> obj;
    if (Succeeded(hr)) hr = CreateInstance(clsid, nullptr, IID_IDispatch, obj.put_void(), &error);
    ITypeInfo* info = nullptr;
    if (Succeeded(hr)) hr = obj->GetTypeInfo(0, 0, &info);
    if (Failed(hr) || !info) {
      std::cerr << "korprn_stubgen: cannot read the type information of " << library << ": " << HResultName(hr)
                << " " << error << "\n";
      rc = 1;
    } else {
      const TypeDesc& t = info->Attributes();
      std::ostringstream table, stub;
      table << "# Generated at build time from the component's dispatch table by korprn_stubgen.\n"
            << "PROGID = \"KorPrn.PrnCtrl\"\n"
            << "INFO = {\n    \"name\": " << Lit(Narrow(t.name)) << ",\n    \"help\": " << Lit(Narrow(t.help))
            << ",\n    \"guid\": " << Lit(GuidToString(t.guid)) << ",\n    \"members\": [\n";
      // Properties once, by their getter (or setter when there is none).
      std::map<DispId, std::pair<const FuncDesc*, const FuncDesc*>> props;
      // This pass has to finish before any output, because a getter's text says whether a setter
      // exists. Both share one dispid and so one entry; the pointers refer to elements of t.funcs,
      // which must not change meanwhile.
      for (const FuncDesc& f : t.funcs) {
        if (f.kind == InvokeKind::PropGet) props[f.dispid].first = &f;
        if (f.kind == InvokeKind::PropPut) props[f.dispid].second = &f;
      }
      for (const FuncDesc& f : t.funcs) {
        std::vector<std::string> params;
        std::string sig, args, ret = "None";
        for (const ParamDesc& p : f.params) {
          params.push_back("(" + Lit(Narrow(p.name)) + ", " + Lit(VarTypeName(p.type)) + ", " +
                           (p.IsRetval() ? "True" : "False") + ")");
          // The return value stays in the table's parameter list, marked True, but is not an
          // argument the caller passes. It only sets the stub's return type, which otherwise
          // remains None.
          if (p.IsRetval()) {
            ret = PyType(p.type);
            continue;
          }
          // The docstring signature shows component types, while the stub arguments show Python
          // types. The latter always start with a comma because they follow self: an I4 parameter
          // n adds ", n: int".
          sig += std::string(sig.empty() ? "" : ", ") + Narrow(p.name) + ": " + VarTypeName(p.type);
          args += ", " + Narrow(p.name) + ": " + PyType(p.type);
        }
        const char* kind = f.kind == InvokeKind::Func ? "method" : f.kind == InvokeKind::PropGet ? "get" : "put";
        std::string shown;
        const auto& [get, put] = props[f.dispid];
        if (f.kind == InvokeKind::Func) {
          shown = Narrow(f.name) + "(" + sig + ")";
          if (const ParamDesc* r = f.Retval()) shown += std::string(" -> ") + VarTypeName(r->type);
        } else {
          // The getter's return type decides; without one, the setter's last parameter does, since
          // that carries the new value.
          const VarType vt = get && get->Retval() ? get->Retval()->type
                                                   : (put && !put->params.empty() ? put->params.back().type
                                                                                   : VarType::Variant);
          shown = Narrow(f.name) + ": " + VarTypeName(vt) + " (" +
                  (get && put ? "read/write" : get ? "read-only" : "write-only") + ")";
        }
        const std::string doc = Doc(f, shown);
        // The table gets a row for every dispatch entry, so a read/write property has a get row
        // and a put row here but a single property in the stub.
        table << "        {\"dispid\": " << f.dispid << ", \"name\": " << Lit(Narrow(f.name)) << ", \"kind\": \""
              << kind << "\", \"help\": " << Lit(Narrow(f.help)) << ", \"doc\": " << Lit(doc)
              << ", \"params\": [";
        for (size_t k = 0; k < params.size(); ++k) table << (k ? ", " : "") << params[k];
        table << "]},\n";

        const std::string name = Narrow(f.name);
        if (f.kind == InvokeKind::Func) {
          stub << "    def " << name << "(self" << args << ") -> " << ret << ":\n"
               << Indent("\"\"\"" + doc + "\"\"\"", "        ") << "        ...\n";
        } else if (&f == (get ? get : put)) {
          // Reached once per property, through its getter or, failing that, its setter. A
          // write-only property gets the @property part too, because Python's setter decorator
          // needs an existing property of that name.
          const VarType vt = get && get->Retval() ? get->Retval()->type : put->params.back().type;
          stub << "    @property\n    def " << name << "(self) -> " << PyType(vt) << ":\n"
               << Indent("\"\"\"" + doc + "\"\"\"", "        ") << "        ...\n";
          if (put)
            stub << "    @" << name << ".setter\n    def " << name << "(self, value: " << PyType(vt)
                 << ") -> None: ...\n";
        }
      }
      table << "    ],\n}\n";
      std::ifstream in(templ);
      std::stringstream tb;
      tb << in.rdbuf();
      std::string pyi = tb.str();
      // The indentation and newline belong to the mark, so the whole line disappears and the
      // generated members bring their own.
      const std::string mark = "    # @PRNCTRL_MEMBERS@\n";
      const size_t at = pyi.find(mark);
      if (!in || at == std::string::npos) {
        std::cerr << "korprn_stubgen: " << templ << " has no " << mark;
        rc = 1;
      } else {
        // Output files are opened only after the mark was found, so a bad template leaves earlier
        // output untouched.
        pyi.replace(at, mark.size(), stub.str());
        std::ofstream(outDir + "/_members.py") << table.str();
        std::ofstream(outDir + "/__init__.pyi") << pyi;
        // Creates an empty file, the standard marker by which type checkers recognise a package
        // that ships its own types.
        std::ofstream(outDir + "/py.typed");
      }
    }
  }
  // The component is unloaded while the simulated world is still selected; only then is the world
  // removed.
  UnloadServers(true);
  plat::SelectWorld(nullptr);
  return rc;
}
