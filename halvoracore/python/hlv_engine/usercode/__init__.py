"""Running the user's own code: UDFs, the custom-code step and the errors they raise (the time limits they run under are in limits)."""
