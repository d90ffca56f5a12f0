// Marks the functions, variables and tables that the shared library exports.
#ifndef SUPPORT_EXPORT_H
#define SUPPORT_EXPORT_H

#define SANE_EXPORT __attribute__((visibility("default")))

#endif
