// Visibility control for the shared library: everything is hidden unless it
// carries DC_EXPORT, so the exported interface is exactly what is marked.
#pragma once

#define DC_EXPORT __attribute__((visibility("default")))
