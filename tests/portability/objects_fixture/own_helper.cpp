// The other object of the pair: what it defines is the core's own code, which the calls
// check passes when the first object calls it.
int ownHelper(int value) { return value * 2; }
