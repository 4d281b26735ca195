// Property: one name/value pair of the configuration (the Config's own
// properties and those of a transport). Owns both strings; destroyed with the
// list that holds it. Built by the one thread reading the file.
#pragma once

struct Property {
  char* name;
  char* value;
};

Property* propertyCreate();
int propertySetValue(Property* property, const char* value);
// A Property named "PluginInstallRoot" that already has its value sets the
// process-wide install root (configSetPluginInstallRoot).
int propertySetName(Property* property, const char* name);
const char* propertyGetName(const Property* property);
const char* propertyGetValue(const Property* property);
void propertyDestroy(Property* property);
