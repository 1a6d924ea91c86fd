/* fx.h - fixed-point support. */
#ifndef FX_H
#define FX_H

#include "platform_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Entry n is 2^-n: multiplying a value with n fraction bits by it gives the
 * value as a float. */
PLATFORM_API extern const float fx_xtof_tab[32];

#ifdef __cplusplus
}
#endif
#endif
