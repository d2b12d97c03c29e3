// keyvane: AuthBase, snowflake identifiers, AES-ECB texts and SHA-512 digests.
//
// Nothing here is guarded: every error reaches the caller as it was raised.
//
// Identifiers.  The generator's state is four class attributes, read by
// ordinary look-up on `cls` and written to `cls` itself, so a subclass shares
// the counters of its base until its first call gives it its own.  Calls of
// id_ and id_config are serialised by one lock of the module (a PyMutex: a
// thread that waits for it lets go of the interpreter, so a clock written in
// Python may hand the interpreter to another caller without a deadlock).
// The thread that holds the lock and calls id_ or id_config again (from a
// replaced clock, an overridden _wait_for_next_millisecond, a finaliser) gets
// a RuntimeError instead of waiting for itself forever.  Within one class the
// identifiers strictly increase while its configuration is left alone: a
// clock that reads earlier than `last_timestamp` goes on counting in that
// millisecond instead of issuing its earlier identifiers again.
//
// Ciphers and digests go through the module globals AES, pad, unpad and
// hashlib at each call.  Steps of them run natively only while those globals
// are the objects this module imported, and then give the same bytes and the
// same errors.

#include <atomic>
#include <cstdint>
#include <cstring>

#include "../core/class_builder.hpp"
#include "../core/module_frame.hpp"
#include "../core/native_function.hpp"

namespace {

using namespace tavrin;

#define KEY_STRINGS(X)                                          \
  X(time, "time")                                               \
  X(hashlib, "hashlib")                                         \
  X(aes, "AES")                                                 \
  X(pad, "pad")                                                 \
  X(unpad, "unpad")                                             \
  X(new_, "new")                                                \
  X(mode_ecb, "MODE_ECB")                                       \
  X(block_size, "block_size")                                   \
  X(encrypt, "encrypt")                                         \
  X(decrypt, "decrypt")                                         \
  X(encode, "encode")                                           \
  X(decode, "decode")                                           \
  X(encoding, "encoding")                                       \
  X(utf_8, "utf-8")                                             \
  X(sha512, "sha512")                                           \
  X(update, "update")                                           \
  X(digest, "digest")                                           \
  X(hexdigest, "hexdigest")                                     \
  X(upper, "upper")                                             \
  X(machine_id, "machine_id")                                   \
  X(datacenter_id, "datacenter_id")                             \
  X(sequence, "sequence")                                       \
  X(last_timestamp, "last_timestamp")                           \
  X(wait_for_next_millisecond, "_wait_for_next_millisecond")    \
  X(reentered, "id_() 不可重入：同一线程在生成标识期间（例如在替换的时钟中）再次调用了 id_() 或 id_config()") \
  X(zero_length, "Zero-length input cannot be unpadded")        \
  X(not_padded, "Input data is not padded")                     \
  X(padding_incorrect, "Padding is incorrect.")                 \
  X(pkcs7_incorrect, "PKCS#7 padding is incorrect.")

// The genuine objects are kept to recognise them at call time: a fast step
// is taken only while the global (or its attribute) is still one of these.
#define KEY_OBJECTS(X)                                                              \
  X(time_module)       /* the time module as imported */                           \
  X(time_dict)         /* its __dict__, where `time.time` is found */               \
  X(time_time)         /* time.time: reads the wall clock, nothing else */         \
  X(aes_module)        /* Crypto.Cipher.AES as imported */                         \
  X(aes_dict)          /* its __dict__ */                                          \
  X(aes_new)           /* AES.new as imported */                                   \
  X(sha512)            /* hashlib.sha512 as imported (a built-in constructor) */   \
  X(pad_fn)            /* Crypto.Util.Padding.pad, with its code and defaults */   \
  X(pad_code)                                                                      \
  X(pad_defaults)                                                                  \
  X(unpad_fn)          /* Crypto.Util.Padding.unpad, likewise */                   \
  X(unpad_code)                                                                    \
  X(unpad_defaults)                                                                \
  X(pad_names)         /* ((name, object, from its module), ...): what the names */ \
  X(unpad_names)       /* the function reads resolved to; see names_in_place */    \
  X(thousand)          /* 1000 */                                                  \
  X(mask)              /* 4095 */                                                  \
  X(encoding_kwnames)  /* ("encoding",) */                                        \
  X(sequence_ints)     /* list of 4096: the int of each sequence number, made */   \
                       /* on first use (None before), kept for the next ones */

TAVRIN_MODULE_STATE(KeyObjects, KEY_STRINGS, KEY_OBJECTS);

// The lock lives beside the objects: module state starts zeroed, which is an
// unlocked PyMutex and no owner.
struct KeyState : KeyObjects {
  PyMutex id_lock;
  std::uintptr_t id_owner;  // thread state holding id_lock, 0 when free
};

// ---- integers that are usually small -------------------------------------------

// An exact int that fits in 64 bits, read without raising.
bool small_int(PyObject* o, std::int64_t& out) {
  if (!PyLong_CheckExact(o)) return false;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (overflow != 0) return false;
  out = v;
  return true;
}

// An integer-valued Python object, kept as a machine integer while it is an
// exact int that fits, its object made only when needed.
struct Number {
  Ref obj;
  std::int64_t value = 0;
  bool small = false;
  bool own = false;  // read from the class's own __dict__ (see ClassAttrs)

  static Number of(std::int64_t v) {
    Number n;
    n.value = v;
    n.small = true;
    return n;
  }
  static Number of(Ref o) {
    Number n;
    n.small = small_int(o.get(), n.value);
    n.obj = std::move(o);
    return n;
  }
  Borrowed object() {
    if (!obj) obj = Ref::steal(PyLong_FromLongLong(value));
    return obj;
  }
};

// `a <op> b` for op in Py_EQ, Py_LT, Py_LE; -1 with an error set.
int compare(Number& a, Number& b, int op) {
  if (a.small && b.small) {
    switch (op) {
      case Py_EQ: return a.value == b.value;
      case Py_LT: return a.value < b.value;
      default: return a.value <= b.value;
    }
  }
  if (!a.object() || !b.object()) return -1;
  return PyObject_RichCompareBool(a.object().get(), b.object().get(), op);
}

// ---- module attributes ------------------------------------------------------------

// module.<name> where `module` is a global read just now.  For the genuine
// module object, still of the plain module type, the attribute is what its
// dict holds (the module type defines none of the names asked for here);
// anything else, or a name the dict lacks, goes through getattr and its errors.
Ref module_attr(Borrowed module, PyObject* genuine, PyObject* genuine_dict, PyObject* name) {
  if (module.get() == genuine && Py_IS_TYPE(module.get(), &PyModule_Type)) {
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(genuine_dict, name, &found) < 0) return {};
    if (found != nullptr) return Ref::steal(found);
  }
  return getattr(module, Borrowed(name));
}

// ---- the clock -----------------------------------------------------------------

// int(seconds * 1000) for a reading of the genuine clock: time.time() is the
// float PyTime_AsSecondsDouble gives, float * 1000 is one IEEE product, and
// int() truncates it.
bool millis_of(PyTime_t t, std::int64_t& out) {
  const double ms = PyTime_AsSecondsDouble(t) * 1000.0;
  if (!(ms > -9.2e18 && ms < 9.2e18)) return false;  // NaN too: left to PyLong_FromDouble
  out = static_cast<std::int64_t>(ms);
  return true;
}

struct Clock {
  Ref fn;              // what `time.time` is now
  bool genuine = false;
};

// `time.time`, through the module global `time` as it is now.
int find_clock(Call& c, Clock& clock) {
  KeyState& st = c.st<KeyState>();
  Ref time_module = c.global(Borrowed(st.str.time));
  if (!time_module) return -1;
  clock.fn = module_attr(time_module, st.time_module, st.time_dict, st.str.time);
  if (!clock.fn) return -1;
  clock.genuine = clock.fn.get() == st.time_time;
  return 0;
}

// int(time.time() * 1000), reading the module global `time` now.
int read_clock(Call& c, Number& out, bool* genuine = nullptr) {
  Clock clock;
  if (find_clock(c, clock) < 0) return -1;
  if (genuine != nullptr) *genuine = clock.genuine;
  if (clock.genuine) {
    PyTime_t t;
    if (PyTime_Time(&t) < 0) return -1;
    std::int64_t ms;
    if (millis_of(t, ms)) {
      out = Number::of(ms);
      return 0;
    }
    Ref value = Ref::steal(PyLong_FromDouble(PyTime_AsSecondsDouble(t) * 1000.0));
    if (!value) return -1;
    out = Number::of(std::move(value));
    return 0;
  }
  Ref seconds = call0(clock.fn);
  if (!seconds) return -1;
  Ref product = Ref::steal(PyNumber_Multiply(seconds.get(), c.st<KeyState>().thousand));
  if (!product) return -1;
  Ref value = Ref::steal(PyNumber_Long(product.get()));
  if (!value) return -1;
  out = Number::of(std::move(value));
  return 0;
}

// Spins on the genuine clock, without the interpreter, until it passes `last`
// or a few milliseconds of waiting went by (then the caller checks for signals
// and whether the clock was replaced meanwhile, and comes back).
void spin_past(std::int64_t last) {
  constexpr PyTime_t kSlice = 5'000'000;  // ns
  Py_BEGIN_ALLOW_THREADS
  PyTime_t start = 0, now = 0, t = 0;
  if (PyTime_MonotonicRaw(&start) == 0) {
    std::int64_t ms;
    while (PyTime_TimeRaw(&t) == 0 && millis_of(t, ms) && ms <= last &&
           PyTime_MonotonicRaw(&now) == 0 && now - start < kSlice) {
    }
  }
  Py_END_ALLOW_THREADS
}

// The first millisecond timestamp greater than `last`, read as id_ reads it.
Ref wait_past(Call& c, Borrowed last_obj) {
  Number last = Number::of(last_obj.ref());
  Number ts;
  bool genuine = false;
  if (read_clock(c, ts, &genuine) < 0) return {};
  for (unsigned rounds = 1;; ++rounds) {
    const int waiting = compare(ts, last, Py_LE);
    if (waiting < 0) return {};
    if (!waiting) return ts.object().ref();
    if (genuine && ts.small && last.small) {
      spin_past(last.value);
    } else if (rounds % 64 == 0) {
      // A clock of other code: let other threads run now and then, as a
      // loop of Python code would.
      Py_BEGIN_ALLOW_THREADS
      Py_END_ALLOW_THREADS
    }
    if (PyErr_CheckSignals() < 0) return {};
    if (read_clock(c, ts, &genuine) < 0) return {};
  }
}

Ref wait_for_next_millisecond_body(Call& c) { return wait_past(c, c[0]); }

// ---- the lock of the generator ---------------------------------------------------

class IdLock {
 public:
  explicit IdLock(KeyState& st) : st_(st) {}
  IdLock(const IdLock&) = delete;
  IdLock& operator=(const IdLock&) = delete;
  ~IdLock() {
    if (!held_) return;
    owner().store(0, std::memory_order_relaxed);
    PyMutex_Unlock(&st_.id_lock);
  }

  // False with RuntimeError when this very thread holds the lock already.
  bool acquire() {
    const auto me = reinterpret_cast<std::uintptr_t>(PyThreadState_Get());
    // Only this thread ever stores its own state here, so seeing it means
    // this thread is inside id_ or id_config below us on its stack.
    if (owner().load(std::memory_order_relaxed) == me) {
      PyErr_SetObject(PyExc_RuntimeError, st_.str.reentered);
      return false;
    }
    PyMutex_Lock(&st_.id_lock);  // parks without the interpreter when taken
    owner().store(me, std::memory_order_relaxed);
    held_ = true;
    return true;
  }

 private:
  std::atomic_ref<std::uintptr_t> owner() { return std::atomic_ref<std::uintptr_t>(st_.id_owner); }
  KeyState& st_;
  bool held_ = false;
};

// After a fork the child has only the thread that forked.  Another thread
// that held the lock at that moment (waiting for the next millisecond with
// the interpreter released, or running a replaced clock) is gone, and the
// lock would stay taken for good: every id_ and id_config of the child would
// wait forever.  When the forking thread itself holds it (a clock that forks),
// it is left alone: that call unwinds in the child and unlocks as usual.
Ref reset_lock_in_child(Call& c) {
  KeyState& st = c.st<KeyState>();
  const auto me = reinterpret_cast<std::uintptr_t>(PyThreadState_Get());
  if (std::atomic_ref<std::uintptr_t>(st.id_owner).load(std::memory_order_relaxed) != me) {
    st.id_lock = PyMutex{};
    std::atomic_ref<std::uintptr_t>(st.id_owner).store(0, std::memory_order_relaxed);
  }
  return none();
}

constexpr FunctionDef kResetLockInChild{
    .name = "_reset_id_lock_after_fork",
    .doc = "_reset_id_lock_after_fork()\n\n在 fork 出的子进程中释放由其他线程持有的标识生成锁。",
    .params = {},
    .body = reset_lock_in_child,
};

// ---- class attributes -------------------------------------------------------------

// The generator's attributes of one class, read as `cls.<name>` and written as
// `cls.<name> = value`.
//
// For a plain class (metaclass exactly `type`, mutable) both are done on the
// class's own __dict__ where that is the whole story: neither `type` nor
// `object` defines these names, so no descriptor of the metaclass steps in;
// cls comes first in its MRO, so an entry of its own dict is what the read
// finds, and an int has no __get__; and assigning stores into that dict after
// the cache invalidation type.__setattr__ performs.  Every write to a class
// invalidates its type cache, so a write that would leave an equal int in
// place is left out.  Anything else (a name only a base has, a value that is
// not an int, a class with another metaclass) goes through getattr/setattr.
class ClassAttrs {
 public:
  explicit ClassAttrs(Borrowed cls) : cls_(cls) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.get());
    if (Py_IS_TYPE(cls.get(), &PyType_Type) && !PyType_HasFeature(type, Py_TPFLAGS_IMMUTABLETYPE))
      dict_ = Ref::steal(PyType_GetDict(type));  // a heap type always has one
  }

  // cls.<name>
  int read(PyObject* name, Number& out) {
    if (dict_) {
      PyObject* found = nullptr;
      const int rc = PyDict_GetItemRef(dict_.get(), name, &found);
      Ref own = Ref::steal(found);
      if (rc < 0) return -1;
      if (rc == 1 && PyLong_CheckExact(own.get())) {
        out = Number::of(std::move(own));
        out.own = true;
        return 0;
      }
      if (rc == 0) {
        // Not cls's own: the first base in the MRO whose dict has it, as
        // the look-up walks them.
        const int inherited = read_inherited(name, out);
        if (inherited != 0) return inherited < 0 ? -1 : 0;
      }
    }
    Ref value = getattr(cls_, Borrowed(name));
    if (!value) return -1;
    out = Number::of(std::move(value));
    return 0;
  }

  // cls.<name> = value.  `*readable` (when given) tells whether reading
  // cls.<name> now is sure to give `value` without looking.
  int write(PyObject* name, Number& value, bool* readable = nullptr) {
    if (readable != nullptr) *readable = false;
    if (!value.object()) return -1;
    if (dict_ && PyLong_CheckExact(value.object().get())) {
      PyObject* found = nullptr;
      const int rc = PyDict_GetItemRef(dict_.get(), name, &found);
      Ref own = Ref::steal(found);
      if (rc < 0) return -1;
      if (rc == 1 && PyLong_CheckExact(own.get())) {
        const int same = value.small ? small_equals(own.get(), value.value)
                                     : PyObject_RichCompareBool(own.get(), value.object().get(), Py_EQ);
        if (same < 0) return -1;
        if (same) {
          if (readable != nullptr) *readable = true;
          return 0;
        }
      }
      PyType_Modified(reinterpret_cast<PyTypeObject*>(cls_.get()));
      if (PyDict_SetItem(dict_.get(), name, value.object().get()) < 0) return -1;
      // Dropping an int (or nothing) ran no code: the entry is still ours.
      if (readable != nullptr) *readable = rc == 0 || PyLong_CheckExact(own.get());
      return 0;
    }
    return PyObject_SetAttr(cls_.get(), name, value.object().get());
  }

  // cls.<name>, or `known` when write() said that is what the read gives.
  int read_back(PyObject* name, Number& known, bool readable, Number& out) {
    if (!readable) return read(name, out);
    out = Number::of(known.value);
    out.small = known.small;
    if (known.obj) out.obj = known.obj.dup();
    return 0;
  }

 private:
  // 1 when a base's dict holds an int under `name` (then `out` is it), 0 when
  // the look-up is left to getattr, -1 on error.
  int read_inherited(PyObject* name, Number& out) {
    Ref mro = Ref::borrow(reinterpret_cast<PyTypeObject*>(cls_.get())->tp_mro);
    if (!mro || !PyTuple_Check(mro.get())) return 0;
    for (Py_ssize_t i = 1; i < PyTuple_GET_SIZE(mro.get()); ++i) {
      PyObject* base = PyTuple_GET_ITEM(mro.get(), i);
      if (!PyType_Check(base)) return 0;
      Ref dict = Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(base)));
      if (!dict) return 0;
      PyObject* found = nullptr;
      const int rc = PyDict_GetItemRef(dict.get(), name, &found);
      Ref value = Ref::steal(found);
      if (rc < 0) return -1;
      if (rc == 0) continue;
      if (!PyLong_CheckExact(value.get())) return 0;
      out = Number::of(std::move(value));
      return 1;
    }
    return 0;
  }

  static int small_equals(PyObject* own, std::int64_t value) {
    std::int64_t current;
    return small_int(own, current) && current == value;
  }

  Borrowed cls_;  // the caller's argument, alive for the call
  Ref dict_;      // cls.__dict__ when cls is a plain class
};

// ---- id_config, id_ ---------------------------------------------------------------

Ref id_config_body(Call& c) {
  KeyState& st = c.st<KeyState>();
  IdLock lock(st);
  if (!lock.acquire()) return {};
  ClassAttrs attrs(c[0]);
  Number machine = Number::of(c[1].ref());
  if (attrs.write(st.str.machine_id, machine) < 0) return {};
  Number datacenter = Number::of(c[2].ref());
  if (attrs.write(st.str.datacenter_id, datacenter) < 0) return {};
  return none();
}

// (time_stamp << 22) | (datacenter_id << 17) | (machine_id << 12) | sequence,
// kept in 64 bits while every part is a non-negative int that fits, and done
// by Python's operators, in Python's order, from the first part that is not.
class Layout {
 public:
  int start(Number& ts) {
    if (ts.small && ts.value >= 0 && ts.value < (std::int64_t{1} << 42)) {
      bits_ = static_cast<std::uint64_t>(ts.value) << 22;
      return 0;
    }
    if (!ts.object()) return -1;
    return or_in_object(ts.object(), 22, true);
  }
  // acc | (part << shift), or acc << 22 to begin with.
  int add(Number& part, int shift) {
    if (!obj_ && part.small && part.value >= 0 && part.value < (std::int64_t{1} << 32)) {
      bits_ |= static_cast<std::uint64_t>(part.value) << shift;
      return 0;
    }
    if (!part.object()) return -1;
    return or_in_object(part.object(), shift, false);
  }
  Ref result() {
    if (obj_) return std::move(obj_);
    return Ref::steal(PyLong_FromUnsignedLongLong(bits_));
  }

 private:
  int or_in_object(Borrowed part, int shift, bool first) {
    Ref shifted = part.ref();
    if (shift != 0) {
      Ref amount = Ref::steal(PyLong_FromLong(shift));
      if (!amount) return -1;
      shifted = Ref::steal(PyNumber_Lshift(part.get(), amount.get()));
      if (!shifted) return -1;
    }
    if (first) {
      obj_ = std::move(shifted);
      return 0;
    }
    if (!obj_) {
      obj_ = Ref::steal(PyLong_FromUnsignedLongLong(bits_));
      if (!obj_) return -1;
    }
    obj_ = Ref::steal(PyNumber_Or(obj_.get(), shifted.get()));
    return obj_ ? 0 : -1;
  }

  std::uint64_t bits_ = 0;
  Ref obj_;
};

// The int object of sequence number n (0 <= n < 4096).  Nearly every
// identifier writes a new sequence number to the class; keeping the objects
// spares an allocation per identifier.
Ref sequence_int(KeyState& st, std::int64_t n) {
  PyObject* kept = PyList_GET_ITEM(st.sequence_ints, n);  // the list holds it
  if (kept != Py_None) return Ref::borrow(kept);
  Ref made = Ref::steal(PyLong_FromLongLong(n));
  if (!made) return {};
  if (PyList_SetItem(st.sequence_ints, n, made.dup().release()) < 0) return {};
  return made;
}

// (sequence + 1) & 4095
int next_sequence(KeyState& st, Borrowed current, Number& out) {
  std::int64_t v;
  if (small_int(current.get(), v) && v < INT64_MAX) {
    const std::int64_t next = (v + 1) & 4095;
    out = Number::of(next);
    out.obj = sequence_int(st, next);
    return out.obj ? 0 : -1;
  }
  Ref one = Ref::steal(PyLong_FromLong(1));
  if (!one) return -1;
  Ref sum = Ref::steal(PyNumber_Add(current.get(), one.get()));
  if (!sum) return -1;
  Ref masked = Ref::steal(PyNumber_And(sum.get(), st.mask));
  if (!masked) return -1;
  out = Number::of(std::move(masked));
  return 0;
}

Ref id_body(Call& c) {
  KeyState& st = c.st<KeyState>();
  IdLock lock(st);
  if (!lock.acquire()) return {};
  Borrowed cls = c[0];
  ClassAttrs attrs(cls);

  Number ts;
  if (read_clock(c, ts) < 0) return {};
  Number last;
  if (attrs.read(st.str.last_timestamp, last) < 0) return {};
  int same = compare(ts, last, Py_EQ);
  if (same < 0) return {};
  if (!same) {
    // A clock behind the last identifier's millisecond: go on counting in
    // that millisecond rather than issue its earlier identifiers again.
    const int behind = compare(ts, last, Py_LT);
    if (behind < 0) return {};
    if (behind) {
      ts = Number::of(last.object().ref());
      same = 1;
    }
  }

  Number written, sequence;
  bool readable = false;
  // Whether cls's own dict still holds `last` as read: true while every step
  // since the read stayed with ints and own dict entries, which runs no code.
  bool last_in_place = last.own && ts.small && last.small;
  if (same) {
    Number current;
    if (attrs.read(st.str.sequence, current) < 0) return {};
    if (next_sequence(st, current.object(), written) < 0) return {};
    if (attrs.write(st.str.sequence, written, &readable) < 0) return {};
    last_in_place = last_in_place && current.own && readable;
    if (attrs.read_back(st.str.sequence, written, readable, sequence) < 0) return {};
    int wrapped = 0;
    if (sequence.small) {
      wrapped = sequence.value == 0;
    } else {
      Ref zero = Ref::steal(PyLong_FromLong(0));
      if (!zero) return {};
      wrapped = PyObject_RichCompareBool(sequence.object().get(), zero.get(), Py_EQ);
      if (wrapped < 0) return {};
    }
    if (wrapped) {
      // 4096 identifiers in this millisecond: wait for the next one.
      Number last_now;
      if (attrs.read(st.str.last_timestamp, last_now) < 0) return {};
      Ref waited = call_method(cls, Borrowed(st.str.wait_for_next_millisecond), {last_now.object()});
      if (!waited) return {};
      ts = Number::of(std::move(waited));
      last_in_place = false;
    }
  } else {
    written = Number::of(0);
    if (attrs.write(st.str.sequence, written, &readable) < 0) return {};
    last_in_place = false;
  }
  // In the same millisecond `last` equals ts: the write would change nothing.
  if (!(same && last_in_place) && attrs.write(st.str.last_timestamp, ts) < 0) return {};

  // Each attribute is read here, in the order the expression names them.
  Layout layout;
  if (layout.start(ts) < 0) return {};
  Number datacenter, machine;
  if (attrs.read(st.str.datacenter_id, datacenter) < 0 || layout.add(datacenter, 17) < 0) return {};
  if (attrs.read(st.str.machine_id, machine) < 0 || layout.add(machine, 12) < 0) return {};
  if (attrs.read_back(st.str.sequence, written, readable, sequence) < 0) return {};
  if (layout.add(sequence, 0) < 0) return {};
  return layout.result();
}

// ---- AES and PKCS#7 -----------------------------------------------------------------

// text.encode("utf-8"); an exact str is encoded here, which is what its
// encode method does.
Ref encode_utf8(KeyState& st, Borrowed text, bool as_keyword = false) {
  if (PyUnicode_CheckExact(text.get())) return Ref::steal(PyUnicode_AsUTF8String(text.get()));
  if (as_keyword)
    return call_method(text, Borrowed(st.str.encode), {Borrowed(st.str.utf_8)}, Borrowed(st.encoding_kwnames));
  return call_method(text, Borrowed(st.str.encode), {Borrowed(st.str.utf_8)});
}

// A block size the native padding handles: an exact int whose padding
// lengths (1 .. size) are all single bytes.
int small_block(Borrowed block) {
  std::int64_t n;
  return small_int(block.get(), n) && n >= 1 && n <= 255 ? static_cast<int>(n) : 0;
}

// The names a padding function reads (len, bytes, min, ValueError) still
// resolve, through its module's globals and then its builtins, to what they
// did at import: otherwise the function would call something else (a
// counting len put into the padding module, a replaced builtin), which only
// the call itself does.  `names` is ((name, object, found in the globals), ...).
bool names_in_place(PyObject* fn, PyObject* names) {
  PyObject* globals = PyFunction_GET_GLOBALS(fn);
  PyObject* builtins = reinterpret_cast<PyFunctionObject*>(fn)->func_builtins;
  if (!PyDict_CheckExact(globals) || builtins == nullptr || !PyDict_CheckExact(builtins)) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i) {
    PyObject* row = PyTuple_GET_ITEM(names, i);
    PyObject* name = PyTuple_GET_ITEM(row, 0);
    PyObject* expected = PyTuple_GET_ITEM(row, 1);
    const bool global = PyTuple_GET_ITEM(row, 2) == Py_True;
    PyObject* found = nullptr;
    int rc = PyDict_GetItemRef(globals, name, &found);
    Ref in_globals = Ref::steal(found);
    if (rc < 0) {
      PyErr_Clear();
      return false;
    }
    if (global || rc == 1) {
      if (!global || in_globals.get() != expected) return false;
      continue;
    }
    rc = PyDict_GetItemRef(builtins, name, &found);
    Ref in_builtins = Ref::steal(found);
    if (rc < 0) PyErr_Clear();
    if (rc != 1 || in_builtins.get() != expected) return false;
  }
  return true;
}

// The padding function is the one imported and still runs the code it had,
// with the names it reads unchanged.  (`code` is set only when the imported
// object was a Python function.)
bool genuine_function(Borrowed fn, PyObject* expected, PyObject* code, PyObject* defaults, PyObject* names) {
  return code != nullptr && fn.get() == expected && PyFunction_GET_CODE(expected) == code &&
         PyFunction_GET_DEFAULTS(expected) == defaults && names_in_place(expected, names);
}

// pad(data, block) with the default PKCS#7 style: data, then n bytes of n.
Ref pkcs7_pad(Borrowed data, int block) {
  const Py_ssize_t size = PyBytes_GET_SIZE(data.get());
  const int count = block - static_cast<int>(size % block);
  Ref out = Ref::steal(PyBytes_FromStringAndSize(nullptr, size + count));
  if (!out) return {};
  char* bytes = PyBytes_AS_STRING(out.get());
  std::memcpy(bytes, PyBytes_AS_STRING(data.get()), static_cast<std::size_t>(size));
  std::memset(bytes + size, count, static_cast<std::size_t>(count));
  return out;
}

// unpad(data, block).decode(): the checks and texts of the padding library,
// in its order, then UTF-8 of what is left, straight from the buffer.
Ref pkcs7_unpad_decode(KeyState& st, Borrowed data, int block) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(data.get()));
  const Py_ssize_t size = PyBytes_GET_SIZE(data.get());
  PyObject* message = nullptr;
  if (size == 0) {
    message = st.str.zero_length;
  } else if (size % block != 0) {
    message = st.str.not_padded;
  } else {
    const int count = bytes[size - 1];
    if (count < 1 || count > block || count > size) {
      message = st.str.padding_incorrect;
    } else {
      for (Py_ssize_t i = size - count; i < size; ++i)
        if (bytes[i] != count) message = st.str.pkcs7_incorrect;
      if (message == nullptr)
        return Ref::steal(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(bytes), size - count, nullptr));
    }
  }
  PyErr_SetObject(PyExc_ValueError, message);
  return {};
}

// AES.<name>, reading the global AES now.
Ref aes_attr(Call& c, PyObject* name) {
  KeyState& st = c.st<KeyState>();
  Ref aes = c.global(Borrowed(st.str.aes));
  if (!aes) return {};
  return module_attr(aes, st.aes_module, st.aes_dict, name);
}

struct Cryptor {
  Ref obj;
  // Made by the genuine AES.new: an object of the library's mode class,
  // whose methods are found on that class without running any code, so
  // looking one up after the arguments are ready is the same as before.
  bool genuine = false;

  // cryptor.<method>(arg), the method looked up first as Python does.
  Ref call_after(Borrowed method, Borrowed arg) {
    Ref bound = getattr(obj, method);
    if (!bound) return {};
    return call(bound, {arg});
  }
};

// AES.new(key.encode("utf-8"), AES.MODE_ECB)
int new_cryptor(Call& c, Borrowed key, Cryptor& out) {
  KeyState& st = c.st<KeyState>();
  Ref make = aes_attr(c, st.str.new_);
  if (!make) return -1;
  Ref key_bytes = encode_utf8(st, key);
  if (!key_bytes) return -1;
  Ref mode = aes_attr(c, st.str.mode_ecb);
  if (!mode) return -1;
  out.obj = call(make, {key_bytes, mode});
  out.genuine = make.get() == st.aes_new;
  return out.obj ? 0 : -1;
}

Ref auth_encode_body(Call& c) {
  KeyState& st = c.st<KeyState>();
  Cryptor cryptor;
  if (new_cryptor(c, c[2], cryptor) < 0) return {};
  Ref encrypt;
  if (!cryptor.genuine) {
    encrypt = getattr(cryptor.obj, Borrowed(st.str.encrypt));
    if (!encrypt) return {};
  }
  Ref pad = c.global(Borrowed(st.str.pad));
  if (!pad) return {};
  Ref data = encode_utf8(st, c[1]);
  if (!data) return {};
  Ref block = aes_attr(c, st.str.block_size);
  if (!block) return {};
  Ref padded;
  const int native_block = small_block(block);
  if (native_block != 0 && PyBytes_CheckExact(data.get()) &&
      genuine_function(pad, st.pad_fn, st.pad_code, st.pad_defaults, st.pad_names))
    padded = pkcs7_pad(data, native_block);
  else
    padded = call(pad, {data, block});
  if (!padded) return {};
  if (cryptor.genuine) return call_method(cryptor.obj, Borrowed(st.str.encrypt), {padded});
  return call(encrypt, {padded});
}

Ref auth_decode_body(Call& c) {
  KeyState& st = c.st<KeyState>();
  Cryptor cryptor;
  if (new_cryptor(c, c[2], cryptor) < 0) return {};
  Ref plain = cryptor.genuine ? call_method(cryptor.obj, Borrowed(st.str.decrypt), {c[1]})
                              : cryptor.call_after(Borrowed(st.str.decrypt), c[1]);
  if (!plain) return {};
  Ref unpad = c.global(Borrowed(st.str.unpad));
  if (!unpad) return {};
  Ref block = aes_attr(c, st.str.block_size);
  if (!block) return {};
  const int native_block = small_block(block);
  if (native_block != 0 && PyBytes_CheckExact(plain.get()) &&
      genuine_function(unpad, st.unpad_fn, st.unpad_code, st.unpad_defaults, st.unpad_names))
    return pkcs7_unpad_decode(st, plain, native_block);
  Ref stripped = call(unpad, {plain, block});
  if (!stripped) return {};
  return call_method(stripped, Borrowed(st.str.decode));
}

// ---- SHA-512 ---------------------------------------------------------------------------

Ref upper_hex(Borrowed digest) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const auto* bytes = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(digest.get()));
  const Py_ssize_t size = PyBytes_GET_SIZE(digest.get());
  Ref text = Ref::steal(PyUnicode_New(size * 2, 127));
  if (!text) return {};
  Py_UCS1* out = PyUnicode_1BYTE_DATA(text.get());
  for (Py_ssize_t i = 0; i < size; ++i) {
    out[2 * i] = static_cast<Py_UCS1>(kDigits[bytes[i] >> 4]);
    out[2 * i + 1] = static_cast<Py_UCS1>(kDigits[bytes[i] & 15]);
  }
  return text;
}

Ref auth_union_body(Call& c) {
  KeyState& st = c.st<KeyState>();
  Borrowed value = c[1];
  Ref hashlib = c.global(Borrowed(st.str.hashlib));
  if (!hashlib) return {};
  Ref sha512 = getattr(hashlib, Borrowed(st.str.sha512));
  if (!sha512) return {};
  if (sha512.get() == st.sha512 && PyUnicode_CheckExact(value.get())) {
    // The genuine constructor fed at once digests what update() would, and
    // the hex of digest() in upper case is hexdigest().upper().
    Ref data = Ref::steal(PyUnicode_AsUTF8String(value.get()));
    if (!data) return {};
    Ref hash = call(sha512, {data});
    if (!hash) return {};
    Ref digest = call_method(hash, Borrowed(st.str.digest));
    if (!digest) return {};
    if (!PyBytes_CheckExact(digest.get())) {
      PyErr_SetString(PyExc_SystemError, "sha512 digest() did not return bytes");
      return {};
    }
    return upper_hex(digest);
  }
  Ref hash = call0(sha512);
  if (!hash) return {};
  Ref update = getattr(hash, Borrowed(st.str.update));
  if (!update) return {};
  Ref data = encode_utf8(st, value, /*as_keyword=*/true);
  if (!data) return {};
  if (!call(update, {data})) return {};
  Ref hex = call_method(hash, Borrowed(st.str.hexdigest));
  if (!hex) return {};
  return call_method(hex, Borrowed(st.str.upper));
}

// ---- the class ----------------------------------------------------------------------

constexpr Param kClsOnly[] = {{.name = "cls"}};
constexpr Param kConfigParams[] = {{.name = "cls"}, {.name = "machine_id"}, {.name = "datacenter_id"}};
constexpr Param kWaitParams[] = {{.name = "last_timestamp"}};
constexpr Param kValueKeyParams[] = {{.name = "cls"}, {.name = "value"}, {.name = "key"}};
constexpr Param kValueParams[] = {{.name = "cls"}, {.name = "value"}};

constexpr AttrRow kAuthBaseAttrs[] = {
    {"machine_id", dflt::integer(0)},
    {"datacenter_id", dflt::integer(0)},
    {"sequence", dflt::integer(0)},
    {"last_timestamp", dflt::integer(-1)},
};

constexpr MethodRow kAuthBaseMethods[] = {
    {.fn = {.name = "id_config",
            .doc = "AuthBase.id_config(cls, machine_id, datacenter_id)\n"
                   "\n"
                   "设置雪花标识的机器号与数据中心号，写在 cls 上（子类由此拥有自己的配置）。\n"
                   "不做校验也不做转换：超出 0 到 31 的值会按位溢出到相邻字段。\n"
                   "\n"
                   ":param machine_id: 机器号，位于标识的第 12 到 16 位\n"
                   ":param datacenter_id: 数据中心号，位于标识的第 17 到 21 位\n"
                   ":return: None",
            .params = kConfigParams,
            .body = id_config_body}},
    {.fn = {.name = "id_",
            .doc = "AuthBase.id_(cls)\n"
                   "\n"
                   "生成下一个雪花标识：(毫秒时间戳 << 22) | (datacenter_id << 17) | "
                   "(machine_id << 12) | sequence。\n"
                   "同一毫秒内序号递增，满 4096 个后等待下一毫秒；时钟回拨时继续在上一个标识的毫秒内计数。\n"
                   "同一个类的标识在进程内严格递增；调用相互串行，同一线程在调用中重入会抛出 RuntimeError。\n"
                   "\n"
                   ":return: 标识，int",
            .params = kClsOnly,
            .body = id_body}},
    {.fn = {.name = "_wait_for_next_millisecond",
            .doc = "AuthBase._wait_for_next_millisecond(last_timestamp)\n"
                   "\n"
                   "忙等直到毫秒时间戳 int(time.time() * 1000) 大于 last_timestamp。\n"
                   "\n"
                   ":param last_timestamp: 上一个毫秒时间戳\n"
                   ":return: 第一个大于 last_timestamp 的毫秒时间戳",
            .params = kWaitParams,
            .body = wait_for_next_millisecond_body},
     .binding = Binding::StaticMethod},
    {.fn = {.name = "auth_encode",
            .doc = "AuthBase.auth_encode(cls, value, key)\n"
                   "\n"
                   "以 AES-ECB 加密字符串：key 的 UTF-8 字节即密钥（16、24 或 32 字节），"
                   "明文为 value 的 UTF-8 字节，按 PKCS#7 填充到 16 字节的整数倍。\n"
                   "\n"
                   ":param value: 明文，str\n"
                   ":param key: 密钥，str\n"
                   ":return: 密文，bytes（不含编码与头部）",
            .params = kValueKeyParams,
            .body = auth_encode_body}},
    {.fn = {.name = "auth_decode",
            .doc = "AuthBase.auth_decode(cls, value, key)\n"
                   "\n"
                   "解密 auth_encode 的密文：AES-ECB 解密，去除 PKCS#7 填充，按 UTF-8 解码。\n"
                   "\n"
                   ":param value: 密文，bytes\n"
                   ":param key: 密钥，str\n"
                   ":return: 明文，str",
            .params = kValueKeyParams,
            .body = auth_decode_body}},
    {.fn = {.name = "auth_union",
            .doc = "AuthBase.auth_union(cls, value)\n"
                   "\n"
                   "计算字符串 UTF-8 字节的 SHA-512 摘要。\n"
                   "\n"
                   ":param value: 文本，str\n"
                   ":return: 128 位大写十六进制摘要，str",
            .params = kValueParams,
            .body = auth_union_body}},
};

constexpr ClassDef kAuthBase{
    .name = "AuthBase",
    .doc = "标识与加密工具类：雪花标识、AES 加解密与 SHA-512 摘要。",
    .attrs = kAuthBaseAttrs,
    .methods = kAuthBaseMethods,
};

// ((name, object, found in the globals), ...) for each name of the function's
// code that its globals or builtins define now (the others are attribute
// names).  Cold path: throws PyErrSet.
Ref names_read_by(PyObject* fn) {
  Ref code = Ref::borrow(PyFunction_GET_CODE(fn));
  Ref co_names = Ref::steal(need(PyObject_GetAttrString(code.get(), "co_names")));
  PyObject* globals = PyFunction_GET_GLOBALS(fn);
  PyObject* builtins = reinterpret_cast<PyFunctionObject*>(fn)->func_builtins;
  Ref rows = Ref::steal(need(PyList_New(0)));
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(co_names.get()); ++i) {
    PyObject* name = PyTuple_GET_ITEM(co_names.get(), i);
    for (PyObject* scope : {globals, builtins}) {
      PyObject* found = nullptr;
      if (need(PyDict_GetItemRef(scope, name, &found)) == 0) continue;
      Ref value = Ref::steal(found);
      Ref row = Ref::steal(need(PyTuple_Pack(3, name, value.get(), scope == globals ? Py_True : Py_False)));
      need(PyList_Append(rows.get(), row.get()));
      break;
    }
  }
  return Ref::steal(need(PyList_AsTuple(rows.get())));
}

void exec_keyvane(Module& m) {
  KeyState& st = m.st<KeyState>();
  m.import("hashlib");
  m.import("time");
  m.import_from("Crypto.Cipher", {"AES"});
  m.import_from("Crypto.Util.Padding", {"pad"});
  m.import_from("Crypto.Util.Padding", {"unpad"});

  st.time_module = m.get("time").release();
  st.time_dict = Ref::borrow(need(PyModule_GetDict(st.time_module))).release();
  st.time_time = Ref::steal(need(PyObject_GetAttrString(st.time_module, "time"))).release();
  st.aes_module = m.get("AES").release();
  st.aes_dict = Ref::borrow(need(PyModule_GetDict(st.aes_module))).release();
  st.aes_new = Ref::steal(need(PyObject_GetAttrString(st.aes_module, "new"))).release();
  Ref hashlib = m.get("hashlib");
  st.sha512 = Ref::steal(need(PyObject_GetAttrString(hashlib.get(), "sha512"))).release();
  st.pad_fn = m.get("pad").release();
  st.unpad_fn = m.get("unpad").release();
  // Native padding stands in only for the plain Python functions the padding
  // library defines (code and defaults unchanged); anything else is called.
  if (PyFunction_Check(st.pad_fn)) {
    st.pad_code = Ref::borrow(PyFunction_GET_CODE(st.pad_fn)).release();
    st.pad_defaults = Ref::borrow(PyFunction_GET_DEFAULTS(st.pad_fn)).release();
    st.pad_names = names_read_by(st.pad_fn).release();
  }
  if (PyFunction_Check(st.unpad_fn)) {
    st.unpad_code = Ref::borrow(PyFunction_GET_CODE(st.unpad_fn)).release();
    st.unpad_defaults = Ref::borrow(PyFunction_GET_DEFAULTS(st.unpad_fn)).release();
    st.unpad_names = names_read_by(st.unpad_fn).release();
  }
  st.thousand = need(PyLong_FromLong(1000));
  st.mask = need(PyLong_FromLong(4095));
  st.encoding_kwnames = need(PyTuple_Pack(1, st.str.encoding));
  st.sequence_ints = need(PyList_New(4096));
  for (Py_ssize_t i = 0; i < 4096; ++i) PyList_SET_ITEM(st.sequence_ints, i, Py_NewRef(Py_None));

  run_in_child_after_fork(m, kResetLockInChild);
  m.set("AuthBase", build_class(m, kAuthBase));
}

}  // namespace

TAVRIN_DEFINE_MODULE(keyvane, KeyState, "雪花标识、AES 加解密与 SHA-512 摘要。", exec_keyvane)
