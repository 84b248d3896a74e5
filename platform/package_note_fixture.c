/* A program that carries a package-metadata note, for the note reader's test. */
int main(void) { return 0; }
