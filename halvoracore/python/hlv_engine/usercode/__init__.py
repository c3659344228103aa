"""Running the user's own code: time limits, UDFs and the custom-code step."""
