#include "object/class_ids.h"
#include "object/unknown.h"

// The fixed table of creatable classes. Each case constructs the object with count 0 and hands
// out the pointer its holder keeps.
tvIUnknown* tvCreateObject(tvClassId id) {
  switch (id) {
    default:
      return nullptr;
  }
}
