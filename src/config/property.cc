/*
 * Builds a name/value pair from two owned string copies and passes the value on to the
 * process-wide settings when the name is PluginInstallRoot. The value has to be set before the
 * name, since only the name setter looks at both.
 */
#include "config/property.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "config/process_settings.h"
#include "foundation/log.h"
#include "foundation/util.h"

Property* propertyCreate() {
  // The braces null both strings, so the name setter can tell a value that is not set yet.
  Property* p = new (std::nothrow) Property{};
  if (p == nullptr) {
    QX_LOG(ERROR, "qx_property: propertyCreate: Failed to create property");
    return nullptr;
  }
  QX_LOG(TRACE, "qx_property: propertyCreate: Created a new property");
  return p;
}

int propertySetValue(Property* property, const char* value) {
  if (property == nullptr) return 0;
  return strReplaceCopy(&property->value, value);
}

int propertySetName(Property* property, const char* name) {
  // A failed copy returns here, so strcmp below always has a name to read.
  if (property == nullptr || !strReplaceCopy(&property->name, name)) return 0;
  if (std::strcmp(property->name, "PluginInstallRoot") == 0 && property->value != nullptr) {
    if (!configSetPluginInstallRoot(property->value)) return 0;
    QX_LOG(DEBUG, "qx_property: propertySetValue: PluginInstallRoot : %s", property->value);
  }
  return 1;
}

const char* propertyGetName(const Property* property) { return property->name; }
const char* propertyGetValue(const Property* property) { return property->value; }

void propertyDestroy(Property* property) {
  if (property == nullptr) return;
  std::free(property->name);
  std::free(property->value);
  delete property;
}
