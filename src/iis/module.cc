// The module's own translation unit: everything it exports lives in the
// engine library, which the module links whole.
