// Chief header of the journal buffers (and of the volume housekeeping, whose
// declarations are included from here as well): a host includes this and
// buffer/udc_mutex.h only.
#pragma once

#include "buffer/DCRawBuffer.h"
#include "buffer/InMemoryBuffer.h"
#include "buffer/PersistentDCRawBuffer.h"
#include "buffer/SwapFile.h"
#include "buffer/udc_mutex.h"
