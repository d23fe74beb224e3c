/* Export marker shared by the libraries that compile the common text utilities in. */
#ifndef VEXA_EXPORT_H
#define VEXA_EXPORT_H

#if defined(__GNUC__)
#define VEXA_API __attribute__((visibility("default")))
#else
#define VEXA_API
#endif

#endif
