/*
 * Runs the helper through RunHelper and exits with the status it returns.
 */
#include "fakes/programs/privileged_helper/fake_privileged_helper.h"

int main() { return fake_helper::RunHelper(); }
