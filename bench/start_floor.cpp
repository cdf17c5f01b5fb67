// The start-up floor: a program that does nothing, linked static, so that
// bench/run.sh can show what one process of dizscan costs beyond starting
// and ending a process at all.
int main() { return 0; }
