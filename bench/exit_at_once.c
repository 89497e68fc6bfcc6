// A stand-in xdg-open that ends at once: no dynamic loader and no C
// library, only the exit system call, so that its own start costs next to
// nothing and what scripts/bench-http measures is the caller's start-up.
// Built with: gcc -O2 -static -nostdlib -o xdg-open exit_at_once.c

void _start(void) {
#if defined(__x86_64__)
  __asm__ volatile("mov $60, %eax\n\txor %edi, %edi\n\tsyscall");
#elif defined(__aarch64__)
  __asm__ volatile("mov x8, #93\n\tmov x0, #0\n\tsvc #0");
#else
#error "exit_at_once.c knows the exit system call of x86_64 and aarch64 only"
#endif
  for (;;) {
  }
}
