// Chief header of the journal buffers: the in-memory record block, the raw
// journal buffer with swap files, the persistent buffer and the swap-file
// reader. A host includes this and buffer/udc_mutex.h.
#pragma once

#include "buffer/DCRawBuffer.h"
#include "buffer/InMemoryBuffer.h"
#include "buffer/PersistentDCRawBuffer.h"
#include "buffer/SwapFile.h"
#include "buffer/udc_mutex.h"
