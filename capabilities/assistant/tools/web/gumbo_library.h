#pragma once

// gumbo, the page reader's HTML parser, is opened on the first page read instead of at program
// start, which reads no page. Inside cdl the objects below answer to the API's names; without
// the library a result is null (gumboLibraryLoaded() says so first).

#include <gumbo.h>

#include "core/util/lazy_library.h"

namespace cdl {

// The address of a function or object of libgumbo, nullptr when the library or it is missing.
void* gumboLibrarySymbol(const char* name);

// Whether libgumbo could be opened (it is opened by the first call).
bool gumboLibraryLoaded();

// The library's kGumboDefaultOptions; only valid when gumboLibraryLoaded().
const GumboOptions& gumboDefaultOptions();

CDL_LAZY_LIBRARY_FUNCTION(gumboLibrarySymbol, gumbo_destroy_output)
CDL_LAZY_LIBRARY_FUNCTION(gumboLibrarySymbol, gumbo_get_attribute)
CDL_LAZY_LIBRARY_FUNCTION(gumboLibrarySymbol, gumbo_normalized_tagname)
CDL_LAZY_LIBRARY_FUNCTION(gumboLibrarySymbol, gumbo_parse_with_options)
CDL_LAZY_LIBRARY_FUNCTION(gumboLibrarySymbol, gumbo_tag_from_original_text)
CDL_LAZY_LIBRARY_FUNCTION(gumboLibrarySymbol, gumbo_tagn_enum)

}  // namespace cdl
