// `dvzel-broker --forget-trust`: what the user runs before removing the
// package, since a package cannot reach its users' stores. Takes the
// broker's authority out of every store (one line each) and deletes the
// credentials from the prefix. Run while no broker of this user runs.
#pragma once

// The exit code: 0 when every store is clean and the credentials are gone;
// 1 when a store had to be skipped (its line says why: close the browser
// and run it again) or the credentials could not be deleted.
int ForgetTrust();
