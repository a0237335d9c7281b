// One owner type for everything GLib, GObject, GTK and WebKit hand us a reference to: a
// `unique_ptr` whose deleter is the library's own release function. Nothing in the shell
// calls an unref or free by hand, so no early return can leak and no path can release twice.
#pragma once

#include <glib-object.h>

#include <memory>

namespace shell {

template <auto Release>
struct Releaser {
  template <class T>
  void operator()(T* p) const {
    if (p) Release(p);
  }
};

// Owns one reference (or one allocation) and gives it back with `Release`.
template <class T, auto Release>
using Owned = std::unique_ptr<T, Releaser<Release>>;

// Any GObject: a widget, a web view, a stream, a JS value.
template <class T>
using GObjectPtr = Owned<T, g_object_unref>;

// Text that GLib allocated.
using GText = Owned<gchar, g_free>;

// Takes over a reference the caller already holds (a "transfer full" return value).
template <class T>
GObjectPtr<T> adopt(T* object) {
  return GObjectPtr<T>(object);
}

// Adds a reference of our own to an object someone else owns.
template <class T>
GObjectPtr<T> share(T* object) {
  return GObjectPtr<T>(object ? static_cast<T*>(g_object_ref(object)) : nullptr);
}

}  // namespace shell
