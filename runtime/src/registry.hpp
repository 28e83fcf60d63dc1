// The class registry inside the library: what a plug-in's main registers,
// and the instance count that keeps a class loaded.
#pragma once

#include <string>
#include <vector>

#include "kv/runtime.hpp"

struct kv_class {
    kv::ClassInfo info;
};

namespace kv::registry {

// The registration calls of a plug-in's main, one per C function. Outside
// a main each is refused with one "host:" error naming the call (op).
void setup(t_class** ident, method ctor, method dtor, long size, std::vector<short> codes);
void addMethod(const char* name, method f, std::vector<short> codes);
// addbang, addint, addfloat: the handler slot they fill.
void addHandler(const char* op, method ClassInfo::*slot, method f);
void addFinderEntry(const char* category, const char* name);
void markSignal();  // z_add_signalmethod
// A console line posted while a main runs, kept in the class's record.
void noteConsole(const std::string& line);

// Boxes of the class made and freed.
void countInstance(const ClassInfo& cls, long delta);

}  // namespace kv::registry
