/* The file identifier type, for hosts and sources that include it by this
 * name: it lives in base/fsf_fid.h, below every library folder. */
#ifndef DC_JRN_FSF_FID_H
#define DC_JRN_FSF_FID_H

#include "base/fsf_fid.h"

#endif
