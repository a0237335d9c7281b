// The About facts.
