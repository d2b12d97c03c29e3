// Classes as tables: each module describes its class as rows of methods and
// plain attributes, in definition order, and build_class makes the class the
// way a class statement would, decorating each guarded method through the
// module's own `_tavrin_except` global.
#pragma once

#include <span>

#include "binding.hpp"
#include "module_frame.hpp"

namespace tavrin {

enum class Binding : std::uint8_t { ClassMethod, StaticMethod, Instance };

struct MethodRow {
  FunctionDef fn;
  Binding binding = Binding::ClassMethod;
  // When set, the method is classmethod(_tavrin_except(expectation)(function)).
  const char* expectation = nullptr;
};

struct AttrRow {
  const char* name;
  Default value;
};

struct ClassDef {
  const char* name;
  const char* doc;
  std::span<const AttrRow> attrs = {};      // set first, in order
  std::span<const MethodRow> methods = {};  // then the methods, in order
};

// Builds `class <name>(*bases)` (object when bases is empty) with
// __module__ the bare module name.  Cold path: throws PyErrSet.
Ref build_class(Module& m, const ClassDef& def, Borrowed bases = Borrowed{});

// The plain function of one row, before any decoration.
Ref make_method_function(Module& m, const ClassDef& cls, const MethodRow& row);

}  // namespace tavrin
