// The least a Wine program can do: the baseline of a whole-process run.
int main() { return 0; }
