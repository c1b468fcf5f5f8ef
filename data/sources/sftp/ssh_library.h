#pragma once

// libssh is opened on first use instead of at program start: it is loader work at every start, a
// player window's too, and only SFTP sources call it. Inside cdl::sources the objects below answer
// to the API's names.

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include "core/util/lazy_library.h"

namespace cdl::sources {

// The address of a function of libssh, nullptr when the library or the function is missing.
void* sshLibrarySymbol(const char* name);

// Without the library, int results are SSH_ERROR (-1, also SSH_AUTH_ERROR) unless named, and
// handles null; ssh_new's null is the first answer a connection gets.
#define CDL_SSH_FUNCTION(name, ...) \
  CDL_LAZY_LIBRARY_FUNCTION(sshLibrarySymbol, name __VA_OPT__(, ) __VA_ARGS__)
CDL_SSH_FUNCTION(ssh_new)
CDL_SSH_FUNCTION(ssh_free)
CDL_SSH_FUNCTION(ssh_options_set)
CDL_SSH_FUNCTION(ssh_connect)
CDL_SSH_FUNCTION(ssh_disconnect)
CDL_SSH_FUNCTION(ssh_is_connected, 0)
CDL_SSH_FUNCTION(ssh_get_error)
CDL_SSH_FUNCTION(ssh_get_fd)
CDL_SSH_FUNCTION(ssh_get_server_publickey)
CDL_SSH_FUNCTION(ssh_get_publickey_hash)
CDL_SSH_FUNCTION(ssh_get_fingerprint_hash)
CDL_SSH_FUNCTION(ssh_clean_pubkey_hash)
CDL_SSH_FUNCTION(ssh_string_free_char)
CDL_SSH_FUNCTION(ssh_key_free)
CDL_SSH_FUNCTION(ssh_userauth_none)
CDL_SSH_FUNCTION(ssh_userauth_list, 0)
CDL_SSH_FUNCTION(ssh_userauth_password)
CDL_SSH_FUNCTION(ssh_userauth_kbdint)
CDL_SSH_FUNCTION(ssh_userauth_kbdint_getnprompts)
CDL_SSH_FUNCTION(ssh_userauth_kbdint_getprompt)
CDL_SSH_FUNCTION(ssh_userauth_kbdint_setanswer)
CDL_SSH_FUNCTION(sftp_new)
CDL_SSH_FUNCTION(sftp_init)
CDL_SSH_FUNCTION(sftp_free)
CDL_SSH_FUNCTION(sftp_get_error, SSH_FX_FAILURE)
CDL_SSH_FUNCTION(sftp_stat)
CDL_SSH_FUNCTION(sftp_lstat)
CDL_SSH_FUNCTION(sftp_attributes_free)
CDL_SSH_FUNCTION(sftp_opendir)
CDL_SSH_FUNCTION(sftp_readdir)
CDL_SSH_FUNCTION(sftp_dir_eof)
CDL_SSH_FUNCTION(sftp_closedir)
CDL_SSH_FUNCTION(sftp_open)
CDL_SSH_FUNCTION(sftp_seek64)
CDL_SSH_FUNCTION(sftp_read)
CDL_SSH_FUNCTION(sftp_write)
CDL_SSH_FUNCTION(sftp_close)
CDL_SSH_FUNCTION(sftp_mkdir)
CDL_SSH_FUNCTION(sftp_rename)
CDL_SSH_FUNCTION(sftp_unlink)
#undef CDL_SSH_FUNCTION

}  // namespace cdl::sources
