// Library: platform.
// Committing the parameter table and acting on the commit's result. Each
// committer names what it does with the result besides saving the file;
// the result bits (PT_..., ptable.h) go back for what only the caller can
// do (a web page's restart page, a task's own end).
//
// Threads: any task; the table locks itself, the file is written under the
// same lock as the commit.
#pragma once

enum class CommitPolicy {
    // The file is saved when the commit asks; nothing else (the address
    // found by ping).
    SaveOnly,
    // Saved when asked, and then every task reloads (a DHCP lease).
    ReloadWhenSaved,
    // Saved when asked; every task reloads when the network must restart,
    // unless a reboot is due, which the caller carries out (a form, a
    // parameter file, a command mail).
    ReloadOnNetRestart,
    // Saved when asked; a reboot mark starts the shutdown task (an SLP set
    // request).
    RebootOnMark,
};

// Commits the parameter table, saves "/etc/params.dat" when the commit
// asks, acts after policy and returns the commit's bits.
int commitParameters(CommitPolicy policy);
