// The window caption.
