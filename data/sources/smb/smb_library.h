#pragma once

// libsmbclient is opened on first use instead of at program start: it brings some 80 shared
// libraries of samba, which every start paid for before its first window, SMB source or not.
// Inside cdl::sources the objects below answer to the API's names.

#include <libsmbclient.h>

#include "core/util/lazy_library.h"

namespace cdl::sources {

// The address of a function of libsmbclient or of a library it loads (libsamba-util's thread
// set-up), nullptr when the library or the function is missing.
void* smbLibrarySymbol(const char* name);

// Without the library, int results are -1 and contexts null, as a failed call gives.
#define CDL_SMBC_FUNCTION(name) CDL_LAZY_LIBRARY_FUNCTION(smbLibrarySymbol, name)
CDL_SMBC_FUNCTION(smbc_new_context)
CDL_SMBC_FUNCTION(smbc_init_context)
CDL_SMBC_FUNCTION(smbc_free_context)
CDL_SMBC_FUNCTION(smbc_setDebug)
CDL_SMBC_FUNCTION(smbc_setOptionUserData)
CDL_SMBC_FUNCTION(smbc_getOptionUserData)
CDL_SMBC_FUNCTION(smbc_setFunctionAuthDataWithContext)
CDL_SMBC_FUNCTION(smbc_setOptionNoAutoAnonymousLogin)
CDL_SMBC_FUNCTION(smbc_setOptionUseKerberos)
CDL_SMBC_FUNCTION(smbc_setOptionFallbackAfterKerberos)
CDL_SMBC_FUNCTION(smbc_setPort)
CDL_SMBC_FUNCTION(smbc_setTimeout)
CDL_SMBC_FUNCTION(smbc_getFunctionOpen)
CDL_SMBC_FUNCTION(smbc_getFunctionClose)
CDL_SMBC_FUNCTION(smbc_getFunctionRead)
CDL_SMBC_FUNCTION(smbc_getFunctionWrite)
CDL_SMBC_FUNCTION(smbc_getFunctionLseek)
CDL_SMBC_FUNCTION(smbc_getFunctionStat)
CDL_SMBC_FUNCTION(smbc_getFunctionOpendir)
CDL_SMBC_FUNCTION(smbc_getFunctionReaddir)
CDL_SMBC_FUNCTION(smbc_getFunctionReaddirPlus2)
CDL_SMBC_FUNCTION(smbc_getFunctionClosedir)
CDL_SMBC_FUNCTION(smbc_getFunctionMkdir)
CDL_SMBC_FUNCTION(smbc_getFunctionUnlink)
CDL_SMBC_FUNCTION(smbc_getFunctionRename)
#undef CDL_SMBC_FUNCTION

}  // namespace cdl::sources
