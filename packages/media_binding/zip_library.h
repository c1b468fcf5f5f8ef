#pragma once

// libzip is opened on first use instead of at program start: only zipping a DVD subtitle pair
// calls it, and loading it (with libbz2) was loader work at every start. Inside cdl the objects
// below answer to the API's names.

#include <zip.h>

#include "core/util/lazy_library.h"

namespace cdl {

// The address of a function of libzip, nullptr when the library or the function is missing.
void* zipLibrarySymbol(const char* name);

// Without the library, int results are -1 and handles null; zip_source_buffer_create's null is
// the first answer a caller gets.
#define CDL_ZIP_FUNCTION(name) CDL_LAZY_LIBRARY_FUNCTION(zipLibrarySymbol, name)
CDL_ZIP_FUNCTION(zip_error_init)
CDL_ZIP_FUNCTION(zip_source_buffer_create)
CDL_ZIP_FUNCTION(zip_source_buffer)
CDL_ZIP_FUNCTION(zip_source_keep)
CDL_ZIP_FUNCTION(zip_source_free)
CDL_ZIP_FUNCTION(zip_source_open)
CDL_ZIP_FUNCTION(zip_source_seek)
CDL_ZIP_FUNCTION(zip_source_tell)
CDL_ZIP_FUNCTION(zip_source_read)
CDL_ZIP_FUNCTION(zip_source_close)
CDL_ZIP_FUNCTION(zip_open_from_source)
CDL_ZIP_FUNCTION(zip_file_add)
CDL_ZIP_FUNCTION(zip_set_file_compression)
CDL_ZIP_FUNCTION(zip_close)
CDL_ZIP_FUNCTION(zip_discard)
#undef CDL_ZIP_FUNCTION

}  // namespace cdl
