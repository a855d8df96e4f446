/* Forced into every compilation of a build against the old-glibc sysroot.
 *
 * glibc 2.29 added new versions of these libm functions (the old ones kept
 * a compatibility wrapper for error handling through matherr); a sysroot of
 * a later glibc binds the new versions, which older systems lack. The old
 * versions compute the same results and exist in every glibc. */
#if defined(__x86_64__)
#define VELMOX_GLIBC_BASE "GLIBC_2.2.5"
#elif defined(__i386__)
#define VELMOX_GLIBC_BASE "GLIBC_2.0"
#endif
#ifdef VELMOX_GLIBC_BASE
__asm__(".symver exp,exp@" VELMOX_GLIBC_BASE);
__asm__(".symver exp2,exp2@" VELMOX_GLIBC_BASE);
__asm__(".symver log,log@" VELMOX_GLIBC_BASE);
__asm__(".symver log2,log2@" VELMOX_GLIBC_BASE);
__asm__(".symver pow,pow@" VELMOX_GLIBC_BASE);
#undef VELMOX_GLIBC_BASE
#endif
