/* platform_api.h - the export attribute of the platform libraries. */
#ifndef PLATFORM_API_H
#define PLATFORM_API_H

#ifndef PLATFORM_API
#define PLATFORM_API __attribute__((visibility("default")))
#endif

#endif
