// korprn._native: the Python binding of our automation layer. It creates objects by their
// ProgID through the registry, calls their members through IDispatch (names, dispids and
// argument conversion are the object's own), and turns variants and safe arrays into
// Python values and back. It knows nothing of the component's classes: whatever the
// object's type information describes is what Python sees (the class itself is built in
// korprn/__init__.py from that information).
#include <pybind11/pybind11.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "component/automation/activation.h"
#include "component/automation/autom.h"
#include "component/automation/typeinfo.h"
#include "component/automation/variant.h"
#include "kp_install_dirs.h"
#include "platform/library.h"
#include "platform/linux/linux_world.h"
#include "platform/mutex.h"
#include "platform/text.h"
#include "platform/world.h"
#include "vprinter/sim_setup.h"

namespace py = pybind11;
using namespace autom;

namespace {

// The object disconnected from its clients: what a call on a released object answers.
constexpr HRESULT RPC_E_DISCONNECTED = MakeCode(0x80010108u);

// Exception classes, defined in korprn/__init__.py and handed over at import.
struct Exceptions {
  py::object error, argument, overflow, released, library;
};
Exceptions& Exc() {
  static Exceptions* e = new Exceptions();  // never destroyed: Python objects at exit
  return *e;
}

// One component object as the wrapper holds it. Calls on one object are made one at a
// time (its lock); calls on different objects, and every other Python thread, run
// meanwhile: the interpreter lock is let go for the length of a call.
struct Conn {
  // Stays a std::timed_mutex: a call waits for it in slices so that a Ctrl+C can end the
  // wait. It guards `d` and `download`, which the analysis therefore does not check.
  std::timed_mutex mu;
  ComPtr<IDispatch> d;
  // How another thread ends a call in flight (null when the object cannot be cut short).
  plat::Mutex cancelMu;
  ComPtr<ICancelCalls> cancel KP_GUARDED_BY(cancelMu);
  // A download this object started (1 firmware, 2 print file): releasing the component
  // object would end it, so the object is kept until the download's final state.
  int download = 0;
};

// Objects let go by Python while their download runs.
struct Parking {
  plat::Mutex mu;
  std::vector<std::shared_ptr<Conn>> conns KP_GUARDED_BY(mu);
};
Parking& Parked() {
  static auto* p = new Parking();  // never destroyed: downloads may outlive the module's statics
  return *p;
}

// ---- Ctrl+C during a call ----------------------------------------------------------------
//
// Python runs its SIGINT handler only between bytecodes of the main thread, so a Ctrl+C
// during a long call (Connect on a silent printer waits the whole Timeout) would arrive
// at its end. While a method call of the main thread runs, our own handler stands in for
// Python's: it notes the signal, and the canceller thread asks the object to end the call
// (ICancelCalls). The call returns, Python's handler gets the signal, and KeyboardInterrupt
// rises with the object as it was before the call.

std::atomic<bool> g_sigint{false};
extern "C" void NoteSigint(int) { g_sigint.store(true); }

unsigned long g_mainThread = 0;  // the interpreter's main thread (set at import)

class Canceller {
 public:
  static Canceller& Get() {
    static auto* c = new Canceller();  // never destroyed: used until the process ends
    return *c;
  }
  void Watch(const std::shared_ptr<Conn>& c) {
    plat::MutexLock lock(mu_);
    if (!thread_.joinable()) {
      stop_ = false;
      thread_ = std::thread([this] { Run(); });
    }
    current_ = c;
    cv_.notify_all();
  }
  void Unwatch() {
    plat::MutexLock lock(mu_);
    current_.reset();
  }
  void Stop() {
    std::thread running;
    {
      plat::MutexLock lock(mu_);
      stop_ = true;
      cv_.notify_all();
      running = std::move(thread_);
    }
    if (running.joinable()) running.join();
  }

 private:
  void Run() {
    plat::MutexLock lock(mu_);
    while (!stop_) {
      if (current_ && g_sigint.load()) {
        const std::shared_ptr<Conn> c = current_;
        lock.Unlock();
        {
          plat::MutexLock own(c->cancelMu);
          if (c->cancel) c->cancel->CancelCalls();
        }
        lock.Lock();
      }
      // Again and again while the call runs: a transfer that starts after one cancel
      // is ended by the next.
      if (current_) cv_.wait_for(lock.native(), std::chrono::milliseconds(20));
      else cv_.wait(lock.native());
    }
  }

  plat::Mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<Conn> current_ KP_GUARDED_BY(mu_);
  bool stop_ KP_GUARDED_BY(mu_) = false;
  std::thread thread_ KP_GUARDED_BY(mu_);
};

// Our SIGINT handler for the length of one method call of the main thread (when Python's
// own handler is the one installed).
class SigintWatch {
 public:
  explicit SigintWatch(const std::shared_ptr<Conn>& c) {
    if (!c || PyThread_get_thread_ident() != g_mainThread) return;
    struct sigaction current {};
    if (::sigaction(SIGINT, nullptr, &current) != 0) return;
    if (!(current.sa_flags & SA_SIGINFO) && (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN))
      return;
    struct sigaction ours {};
    ours.sa_handler = NoteSigint;
    ours.sa_flags = SA_RESTART;
    sigemptyset(&ours.sa_mask);
    g_sigint.store(false);
    if (::sigaction(SIGINT, &ours, &old_) != 0) return;
    active_ = true;
    Canceller::Get().Watch(c);
  }
  ~SigintWatch() { End(); }
  void End() {
    if (!active_) return;
    Canceller::Get().Unwatch();
    ::sigaction(SIGINT, &old_, nullptr);
    active_ = false;
  }
  bool Interrupted() const { return g_sigint.load(); }
  bool Active() const { return active_; }

 private:
  bool active_ = false;
  struct sigaction old_ {};
};

// Hands a Ctrl+C that came during a call to Python (with the interpreter lock held).
void RaiseIfInterrupted(SigintWatch& watch) {
  const bool interrupted = watch.Active() && watch.Interrupted();
  watch.End();
  if (!interrupted) return;
  g_sigint.store(false);
  PyErr_SetInterrupt();
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// Whether the download of `c` has reached its final state (or cannot be followed). Under c.mu.
bool DownloadOver(Conn& c) {
  if (!c.d || !c.download) return true;
  std::u16string name = u"updateState";
  DispId id = DISPID_UNKNOWN;
  if (Failed(c.d->GetIDsOfNames(IID_NULL, &name, 1, 0, &id))) return true;
  DispParams none{nullptr, nullptr, 0, 0};
  Variant v;
  if (Failed(c.d->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &v, nullptr, nullptr))) return true;
  const int64_t state = v.AsInt64();
  return state < 0 || (c.download == 2 && state >= 1000);
}

// Lets go of the parked objects whose download is over; true when none is left.
bool ReapParked() {
  Parking& p = Parked();
  plat::MutexLock lock(p.mu);
  auto& parked = p.conns;
  for (auto it = parked.begin(); it != parked.end();) {
    std::lock_guard<std::timed_mutex> own((*it)->mu);
    if (DownloadOver(**it)) {
      (*it)->d.reset();
      plat::MutexLock cancel((*it)->cancelMu);
      (*it)->cancel.reset();
      it = parked.erase(it);
    } else {
      ++it;
    }
  }
  return parked.empty();
}

// Waits (without the interpreter lock) until every parked download is over.
void WaitForParked() {
  bool empty;
  {
    Parking& p = Parked();
    plat::MutexLock lock(p.mu);
    empty = p.conns.empty();
  }
  if (empty) return;
  py::gil_scoped_release nogil;
  while (!ReapParked()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// The object's last use from Python: it goes now, or when its download is over.
void LetGo(const std::shared_ptr<Conn>& c) {
  std::lock_guard<std::timed_mutex> lock(c->mu);
  if (!DownloadOver(*c)) {
    Parking& p = Parked();
    plat::MutexLock lock(p.mu);
    p.conns.push_back(c);
    return;
  }
  c->d.reset();
  plat::MutexLock cancel(c->cancelMu);
  c->cancel.reset();
}

class Object;
std::set<Object*>& LiveObjects() {
  static auto* live = new std::set<Object*>();
  return *live;
}

std::shared_ptr<vprinter::VirtualPrinter>& Printer() {
  static auto* p = new std::shared_ptr<vprinter::VirtualPrinter>();
  return *p;
}

std::string Hex(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
  return buf;
}

[[noreturn]] void Raise(const py::object& cls, const std::string& message, HRESULT hr, const std::string& member) {
  py::object e = cls(message);
  e.attr("hresult") = static_cast<uint32_t>(hr);
  e.attr("hresult_name") = HResultName(hr);
  e.attr("member") = member.empty() ? py::object(py::none()) : py::object(py::str(member));
  PyErr_SetObject(cls.ptr(), e.ptr());
  throw py::error_already_set();
}

// ---- values ----------------------------------------------------------------------------

py::object ToPython(const Variant& v) {
  switch (v.type()) {
    case VarType::Empty:
    case VarType::Null: return py::none();
    case VarType::I1:
    case VarType::I2:
    case VarType::I4:
    case VarType::I8: return py::int_(v.AsInt64());
    case VarType::UI1:
    case VarType::UI2:
    case VarType::UI4:
    case VarType::UI8: return py::int_(v.AsUInt64());
    case VarType::R8: return py::float_(v.AsDouble());
    case VarType::Bool: return py::bool_(v.AsBool());
    case VarType::Bstr: return py::str(plat::Utf16ToUtf8(v.AsString()));
    case VarType::Error: return py::int_(v.AsInt64());
    case VarType::ArrayOfVariant: {
      const SafeArray* a = v.AsArray();
      py::list out;
      if (a) {
        for (uint32_t i = 0; i < a->Count(); ++i) out.append(ToPython(a->At(i)));
      }
      return out;
    }
    case VarType::Variant: break;
  }
  return py::none();
}

// false with *why when the Python value has no variant form.
bool FromPython(py::handle h, Variant* out, std::string* why, int depth = 0) {
  if (h.is_none()) {
    *out = Variant::Null();
  } else if (PyBool_Check(h.ptr())) {
    *out = Variant::Bool(h.ptr() == Py_True);
  } else if (PyLong_Check(h.ptr())) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
    if (overflow > 0) {
      const unsigned long long u = PyLong_AsUnsignedLongLong(h.ptr());
      if (PyErr_Occurred()) {
        PyErr_Clear();
        *why = "overflow";
        return false;
      }
      *out = Variant::UI8(u);
    } else if (overflow < 0) {
      *why = "overflow";
      return false;
    } else if (v >= INT32_MIN && v <= INT32_MAX) {
      *out = Variant::I4(static_cast<int32_t>(v));
    } else {
      *out = Variant::I8(v);
    }
  } else if (PyFloat_Check(h.ptr())) {
    *out = Variant::R8(PyFloat_AsDouble(h.ptr()));
  } else if (PyUnicode_Check(h.ptr())) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(h.ptr(), &n);
    if (!s) {  // lone surrogates
      PyErr_Clear();
      *why = "a string that is not valid Unicode";
      return false;
    }
    *out = Variant::Str(plat::Utf8ToUtf16(std::string_view(s, static_cast<size_t>(n))));
  } else if ((PyList_Check(h.ptr()) || PyTuple_Check(h.ptr())) && depth < 16) {
    py::sequence seq = py::reinterpret_borrow<py::sequence>(h);
    auto a = SafeArray::CreateVector(0, static_cast<uint32_t>(seq.size()));
    if (!a) {
      *why = "a list too long for an array";
      return false;
    }
    for (size_t i = 0; i < seq.size(); ++i) {
      Variant e;
      if (!FromPython(seq[i], &e, why, depth + 1)) return false;
      a->PutElement(static_cast<int32_t>(i), e);
    }
    *out = Variant::Array(std::move(a));
  } else {
    *why = std::string("a value of type ") + Py_TYPE(h.ptr())->tp_name;
    return false;
  }
  return true;
}

// ---- the object ------------------------------------------------------------------------

class Object {
 public:
  Object(ComPtr<IDispatch> d, std::string progId) : progId_(std::move(progId)) {
    if (d) {
      ITypeInfo* info = nullptr;
      if (Succeeded(d->GetTypeInfo(0, 0, &info)) && info) info_ = ComPtr<ITypeInfo>::Attach(info);
      c_ = std::make_shared<Conn>();
      ICancelCalls* cancel = nullptr;
      if (Succeeded(d->QueryInterface(IID_ICancelCalls, reinterpret_cast<void**>(&cancel))) && cancel) {
        plat::MutexLock lock(c_->cancelMu);  // not shared yet; taken so the rule has no exception
        c_->cancel = ComPtr<ICancelCalls>::Attach(cancel);
      }
      c_->d = std::move(d);
    }
    LiveObjects().insert(this);
  }
  // Takes over another wrapper's object (the typed class is made from the plain one).
  explicit Object(Object& other) : info_(std::move(other.info_)), c_(std::move(other.c_)), progId_(other.progId_) {
    LiveObjects().insert(this);
  }
  ~Object() {
    LiveObjects().erase(this);
    Release();
  }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  void Release() {
    info_.reset();
    if (std::shared_ptr<Conn> c = std::move(c_)) LetGo(c);
  }
  bool Released() const { return !c_; }
  const std::string& ProgId() const { return progId_; }

  std::string TypeGuid() const { return info_ ? GuidToString(info_->Attributes().guid) : std::string(); }

  py::dict TypeInfo() const {
    Check("type information");
    py::dict out;
    if (!info_) {
      out["name"] = "";
      out["members"] = py::list();
      return out;
    }
    const TypeDesc& t = info_->Attributes();
    out["name"] = plat::Utf16ToUtf8(t.name);
    out["help"] = plat::Utf16ToUtf8(t.help);
    out["guid"] = GuidToString(t.guid);
    ITypeLib* lib = nullptr;
    if (Succeeded(info_->GetContainingTypeLib(&lib)) && lib) {
      std::u16string name, help;
      lib->GetDocumentation(-1, &name, &help);
      out["library"] = plat::Utf16ToUtf8(name);
      out["library_help"] = plat::Utf16ToUtf8(help);
      out["library_version"] = std::to_string(lib->Attributes().major) + "." + std::to_string(lib->Attributes().minor);
    }
    py::list members;
    for (const FuncDesc& f : t.funcs) {
      py::dict m;
      m["dispid"] = f.dispid;
      m["name"] = plat::Utf16ToUtf8(f.name);
      m["kind"] = f.kind == InvokeKind::Func ? "method" : f.kind == InvokeKind::PropGet ? "get" : "put";
      m["help"] = plat::Utf16ToUtf8(f.help);
      py::list params;
      for (const ParamDesc& p : f.params) {
        params.append(py::make_tuple(plat::Utf16ToUtf8(p.name), VarTypeName(p.type), p.IsRetval()));
      }
      m["params"] = params;
      members.append(m);
    }
    out["members"] = members;
    return out;
  }

  // The dispid of a name (any letter case), or None.
  py::object DispIdOf(const std::string& name) const {
    Check(name);
    std::u16string n = plat::Utf8ToUtf16(name);
    DispId id = DISPID_UNKNOWN;
    if (Failed(c_->d->GetIDsOfNames(IID_NULL, &n, 1, 0, &id))) return py::none();
    return py::int_(id);
  }

  py::object Get(DispId id, const std::string& member) {
    return Invoke(id, DISPATCH_PROPERTYGET, nullptr, 0, nullptr, 0, member);
  }

  void Put(DispId id, const std::string& member, py::handle value) {
    Check(member);
    Variant v;
    std::string why;
    if (!FromPython(value, &v, &why)) ArgumentFailure(member, InvokeKind::PropPut, id, 0, value, why);
    DispId named = DISPID_PROPERTYPUT;
    Invoke(id, DISPATCH_PROPERTYPUT, &v, 1, &named, 1, member, value);
  }

  py::object Call(DispId id, const std::string& member, py::tuple args, py::object kwargs) {
    Check(member);
    std::vector<std::string> names;
    std::vector<py::handle> named;
    if (!kwargs.is_none()) {
      for (auto item : py::reinterpret_borrow<py::dict>(kwargs)) {
        names.push_back(py::cast<std::string>(item.first));
        named.push_back(item.second);
      }
    }
    const size_t total = args.size() + named.size();
    // Named arguments first, then the positional ones from the last to the first.
    std::vector<Variant> v(total);
    std::vector<DispId> ids(named.size());
    if (!named.empty()) {
      std::vector<std::u16string> n{plat::Utf8ToUtf16(member)};
      for (const auto& s : names) n.push_back(plat::Utf8ToUtf16(s));
      std::vector<DispId> got(n.size(), DISPID_UNKNOWN);
      c_->d->GetIDsOfNames(IID_NULL, n.data(), static_cast<uint32_t>(n.size()), 0, got.data());
      for (size_t k = 0; k < named.size(); ++k) {
        if (got[k + 1] == DISPID_UNKNOWN)
          Raise(Exc().argument, member + "() got an unexpected keyword argument '" + names[k] + "'",
                DISP_E_PARAMNOTFOUND, member);
        ids[k] = got[k + 1];
      }
    }
    std::string why;
    for (size_t k = 0; k < named.size(); ++k) {
      if (!FromPython(named[k], &v[k], &why)) ArgumentFailure(member, InvokeKind::Func, id, NamedPos(id, ids[k]), named[k], why);
    }
    for (size_t k = 0; k < args.size(); ++k) {
      if (!FromPython(args[k], &v[total - 1 - k], &why)) ArgumentFailure(member, InvokeKind::Func, id, k, args[k], why);
    }
    std::vector<py::handle> shown(total);
    for (size_t k = 0; k < named.size(); ++k) shown[k] = named[k];
    for (size_t k = 0; k < args.size(); ++k) shown[total - 1 - k] = args[k];
    return Invoke(id, DISPATCH_METHOD, v.data(), static_cast<uint32_t>(total), ids.data(),
                  static_cast<uint32_t>(ids.size()), member, py::handle(), &shown, args.size());
  }

 private:
  void Check(const std::string& member) const {
    if (!c_) Raise(Exc().released, progId_ + " object was released; create a new one", RPC_E_DISCONNECTED, member);
  }

  const FuncDesc* Desc(DispId id, InvokeKind kind) const {
    if (!info_) return nullptr;
    for (const FuncDesc& f : info_->Attributes().funcs) {
      if (f.dispid == id && f.kind == kind) return &f;
    }
    return nullptr;
  }

  // Declared position (among inputs) of parameter index `paramIndex`.
  size_t NamedPos(DispId id, DispId paramIndex) const {
    (void)id;
    return static_cast<size_t>(paramIndex);
  }

  std::string Signature(const FuncDesc* f, const std::string& member) const {
    if (!f) return member + "()";
    std::string s = member + "(";
    bool first = true;
    for (const ParamDesc& p : f->params) {
      if (p.IsRetval()) continue;
      if (!first) s += ", ";
      first = false;
      s += plat::Utf16ToUtf8(p.name) + ": " + VarTypeName(p.type);
    }
    return s + ")";
  }

  [[noreturn]] void ArgumentFailure(const std::string& member, InvokeKind kind, DispId id, size_t pos,
                                    py::handle value, const std::string& why) const {
    const FuncDesc* f = Desc(id, kind);
    std::string what = kind == InvokeKind::PropPut ? "the value of " + member : "argument " + std::to_string(pos + 1);
    if (kind != InvokeKind::PropPut && f && pos < f->params.size() && !f->params[pos].name.empty())
      what += " (" + plat::Utf16ToUtf8(f->params[pos].name) + ")";
    if (kind != InvokeKind::PropPut) what += " of " + Signature(f, member);
    const std::string shown = py::repr(value).cast<std::string>();
    if (why == "overflow")
      Raise(Exc().overflow, what + ": " + shown + " is out of range", DISP_E_OVERFLOW, member);
    Raise(Exc().argument, what + ": " + why + " cannot be passed (" + shown + ")", DISP_E_TYPEMISMATCH, member);
  }

  py::object Invoke(DispId id, uint16_t flags, Variant* args, uint32_t count, DispId* named, uint32_t namedCount,
                    const std::string& member, py::handle putValue = py::handle(),
                    const std::vector<py::handle>* shown = nullptr, size_t positional = 0) {
    Check(member);
    DispParams params{args, named, count, namedCount};
    Variant result;
    uint32_t argErr = 0;
    HRESULT hr;
    const std::shared_ptr<Conn> c = c_;
    // The download kind a successful call of this member starts.
    const std::string lower = plat::AsciiLower(member);
    const int starts = (flags & DISPATCH_METHOD) ? (lower == "updateversion" ? 1 : lower == "printdata" ? 2 : 0) : 0;
    // Methods may wait on the printer: a Ctrl+C ends them (properties answer at once).
    SigintWatch watch((flags & DISPATCH_METHOD) ? c : nullptr);
    bool ran = false;
    {
      py::gil_scoped_release nogil;
      ReapParked();
      // The object's lock; a Ctrl+C while another thread's call holds it gives up the wait.
      std::unique_lock<std::timed_mutex> lock(c->mu, std::defer_lock);
      while (!lock.try_lock_for(std::chrono::milliseconds(50))) {
        if (watch.Active() && watch.Interrupted()) break;
      }
      if (lock.owns_lock()) {
        ran = true;
        hr = c->d ? c->d->Invoke(id, IID_NULL, 0, flags, &params, &result, nullptr, &argErr) : RPC_E_DISCONNECTED;
        if (starts && Succeeded(hr) && result.AsInt64() == 1) c->download = starts;
      }
    }
    RaiseIfInterrupted(watch);
    if (!ran) hr = E_FAIL;  // not reached: only an interrupt leaves the wait
    if (Succeeded(hr)) return ToPython(result);

    const bool put = (flags & DISPATCH_PROPERTYPUT) != 0;
    const FuncDesc* f = Desc(id, put ? InvokeKind::PropPut : (flags & DISPATCH_METHOD) ? InvokeKind::Func : InvokeKind::PropGet);
    if (!f && !put) f = Desc(id, InvokeKind::PropGet);
    if (hr == DISP_E_BADPARAMCOUNT || hr == DISP_E_PARAMNOTOPTIONAL || hr == DISP_E_PARAMNOTFOUND) {
      const uint32_t want = f ? f->InputCount() : 0;
      std::string names;
      if (f) {
        for (const ParamDesc& p : f->params) {
          if (!p.IsRetval()) names += (names.empty() ? "" : ", ") + plat::Utf16ToUtf8(p.name);
        }
      }
      std::string msg;
      if (f && f->kind == InvokeKind::PropGet)
        msg = member + " is a property: read it as obj." + member + " and set it with obj." + member + " = value";
      else
        msg = Signature(f, member) + " takes " + std::to_string(want) + (want == 1 ? " argument" : " arguments") +
              (names.empty() ? "" : " (" + names + ")") + ", " + std::to_string(count) + " given";
      Raise(Exc().argument, msg, hr, member);
    }
    if (hr == DISP_E_TYPEMISMATCH || hr == DISP_E_OVERFLOW) {
      std::string what;
      std::string typeName = "?";
      std::string shownValue;
      if (put) {
        what = "the value of " + member;
        if (f && !f->params.empty()) typeName = VarTypeName(f->params.back().type);
        if (putValue) shownValue = py::repr(putValue).cast<std::string>();
      } else if (argErr < count) {
        // argErr indexes the reversed argument list; map it back to the declared position.
        const size_t namedN = namedCount;
        size_t pos = argErr >= namedN ? count - 1 - argErr : static_cast<size_t>(named[argErr]);
        (void)positional;
        what = "argument " + std::to_string(pos + 1);
        if (f && pos < f->params.size()) {
          what += " (" + plat::Utf16ToUtf8(f->params[pos].name) + ")";
          typeName = VarTypeName(f->params[pos].type);
        }
        what += " of " + Signature(f, member);
        if (shown && argErr < shown->size()) shownValue = py::repr((*shown)[argErr]).cast<std::string>();
      } else {
        what = "an argument of " + member;
      }
      Raise(hr == DISP_E_OVERFLOW ? Exc().overflow : Exc().argument,
            what + (hr == DISP_E_OVERFLOW ? ": " + shownValue + " is out of range for " + typeName
                                          : " must be " + typeName + ", not " + shownValue),
            hr, member);
    }
    if (hr == DISP_E_MEMBERNOTFOUND) {
      Raise(Exc().error, member + (put ? " cannot be set" : " cannot be read or called this way") + " (" +
                             HResultName(hr) + ")", hr, member);
    }
    Raise(Exc().error, member + " failed: " + HResultName(hr) + " (" + Hex(hr) + ")", hr, member);
  }

  ComPtr<ITypeInfo> info_;
  std::shared_ptr<Conn> c_;
  std::string progId_;
};

// ---- creation, the simulated world, shutdown ------------------------------------------

// The real machine unless virtual_printer() chose the simulated one.
void EnsureWorld() {
  if (!plat::WorldSelected()) plat::SelectWorld(plat::linux_world::MakeLinuxWorld());
}

std::unique_ptr<Object> Create(const std::string& progId) {
  EnsureWorld();
  Guid clsid;
  HRESULT hr = CLSIDFromProgID(plat::Utf8ToUtf16(progId), &clsid);
  if (Failed(hr)) {
    Raise(Exc().error,
          progId + " is not registered (" + HResultName(hr) +
              "); install the norvik-printers package, run 'korprn --register', or call korprn.virtual_printer() first",
          hr, "");
  }
  ComPtr<IDispatch> d;
  std::string error;
  {
    py::gil_scoped_release nogil;
    ReapParked();
    hr = CreateInstance(clsid, nullptr, IID_IDispatch, d.put_void(), &error);
  }
  if (Failed(hr)) {
    const py::object& cls = (hr == CO_E_DLLNOTFOUND || hr == CO_E_ERRORINDLL) ? Exc().library : Exc().error;
    Raise(cls, "cannot create " + progId + ": " + HResultName(hr) + (error.empty() ? "" : " (" + error + ")"), hr, "");
  }
  return std::make_unique<Object>(std::move(d), progId);
}

bool IsFile(const std::string& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

// The component library to register in a simulated world: $KORPRN_LIBRARY, the one this
// machine has registered, the one of the installed tree this module belongs to (a tree
// installed under another prefix or moved as a whole), or where the package installs it.
std::string ComponentLibrary() {
  if (const char* env = std::getenv("KORPRN_LIBRARY"); env && *env) return env;
  Guid clsid;
  std::string path;
  if (Succeeded(CLSIDFromProgID(u"KorPrn.PrnCtrl", &clsid)) && Succeeded(InprocServerPath(clsid, &path)) && IsFile(path))
    return path;
  const std::filesystem::path self = plat::ModulePathOf(reinterpret_cast<const void*>(&ComponentLibrary));
  if (!self.empty()) {
    const std::string beside = (self.parent_path() / KP_MODULE_TO_COMPONENT / "libkorprn.so").string();
    if (IsFile(beside)) return beside;
  }
  return std::string(KP_INSTALL_FULL_COMPONENTDIR) + "/libkorprn.so";
}

void Shutdown() {
  Canceller::Get().Stop();
  for (Object* o : std::set<Object*>(LiveObjects())) o->Release();
  // A download that an object let go of runs to its end: stopping it would leave the
  // printer waiting in download mode (a half-written image on a real one).
  WaitForParked();
  UnloadServers(true);
  // The printer's timers end before its world goes (a restart may still be pending).
  if (Printer()) Printer()->Stop();
  Printer().reset();
  plat::SelectWorld(nullptr);
}

void UseVirtualPrinter(double timeScale, uint32_t baud, const std::string& fault, bool realRate) {
  for (Object* o : LiveObjects()) {
    if (!o->Released())
      throw py::value_error("korprn.virtual_printer() comes before the first object: release the objects first");
  }
  vprinter::FaultKind faultKind = vprinter::FaultKind::None;
  if (!fault.empty() && !vprinter::ParseFaultName(fault, &faultKind))
    throw py::value_error("unknown fault '" + fault + "'");
  if (!(timeScale > 0) || timeScale > 1000) throw py::value_error("time_scale takes a number above 0, at most 1000");
  EnsureWorld();
  WaitForParked();
  const std::string library = ComponentLibrary();
  UnloadServers(true);
  plat::sim::SimOptions so;
  so.timeScale = timeScale;
  vprinter::PrinterConfig cfg;
  if (baud) cfg.serialLine.baud = baud;
  cfg.unlimitedRate = !realRate;
  std::shared_ptr<vprinter::VirtualPrinter> printer;
  // A printer of an earlier simulated world stops before that world is replaced.
  if (Printer()) Printer()->Stop();
  Printer().reset();
  plat::SelectWorld(vprinter::MakeSimWorldWithPrinter(&printer, so, cfg));
  Printer() = printer;
  if (faultKind != vprinter::FaultKind::None) {
    vprinter::Fault f;
    f.kind = faultKind;
    printer->SetFault(f);
  }
  // The simulated machine starts with an empty registry: the component registers itself
  // there, so objects are still created by their ProgID.
  ServerModule* m = nullptr;
  std::string error;
  HRESULT hr = LoadServer(library, &m, &error);
  if (Succeeded(hr)) hr = m->Register();
  if (Failed(hr)) Raise(Exc().library, "cannot load the component " + library + ": " + (error.empty() ? HResultName(hr) : error) +
                                            " (set KORPRN_LIBRARY to its path)", hr, "");
}

}  // namespace

PYBIND11_MODULE(_native, m) {
  g_mainThread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  m.doc() = "The native part of korprn: objects by ProgID, calls through IDispatch.";

  py::class_<Object>(m, "Object")
      .def(py::init([](Object& other) { return new Object(other); }))
      .def(py::init([](const std::string& progid) { return Create(progid); }), py::arg("progid"))
      .def("_type_info", &Object::TypeInfo)
      .def("_type_guid", &Object::TypeGuid)
      .def("_dispid", &Object::DispIdOf)
      .def("_get", &Object::Get)
      .def("_put", &Object::Put)
      .def("_call", &Object::Call)
      .def("_release", &Object::Release, "Lets go of the object; later calls raise korprn.ReleasedError.")
      .def_property_readonly("_released", &Object::Released)
      .def_property_readonly("_progid", &Object::ProgId);

  m.def("create", &Create, py::arg("progid"));

  // property(get, set, doc) for one member: the accessors call the object by dispid.
  m.def("make_property", [](DispId id, const std::string& name, bool get, bool put, const std::string& doc) {
    py::object fget = py::none(), fset = py::none();
    if (get) fget = py::cpp_function([id, name](Object& self) { return self.Get(id, name); });
    if (put) fset = py::cpp_function([id, name](Object& self, py::handle v) { self.Put(id, name, v); });
    return py::module_::import("builtins").attr("property")(fget, fset, py::none(), doc);
  });

  m.def("set_exceptions", [](py::object error, py::object argument, py::object overflow, py::object released,
                             py::object library) {
    Exc() = Exceptions{error, argument, overflow, released, library};
  });
  m.def("virtual_printer", &UseVirtualPrinter, py::arg("time_scale") = 1.0, py::arg("baud") = 0,
        py::arg("fault") = "", py::arg("real_rate") = false);
  m.def("world", [] {
    EnsureWorld();
    return std::string(plat::world().Name());
  });
  m.def("hresult_name", [](int64_t hr) { return HResultName(static_cast<HRESULT>(static_cast<uint32_t>(hr))); });
  m.def("shutdown", &Shutdown);
}
