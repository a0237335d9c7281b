// The workspace controller.
export {};
